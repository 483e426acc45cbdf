#pragma once

#include <asio/steady_timer.hpp>
#include <functional>

#include "budget.h"
#include "status.h"

/// Tells the service manager, every status_period on `timer`'s loop, the status line of
/// what `served` adds up to over the last minute and of what `total` holds, until
/// `timer` is cancelled. A send that fails is logged, at most once a minute.
void start_reporting_status(asio::steady_timer& timer, std::function<Served()> served,
                            const BudgetTotal& total);
