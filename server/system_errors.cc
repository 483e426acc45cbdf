#include "system_errors.h"

#include <asio/error.hpp>
#include <cerrno>

bool out_of_resources(const std::error_code& ec) {
  const int e = ec.value();
  // Asio words system errors in a category of its own, not std::system_category().
  return ec.category() == asio::error::get_system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}
