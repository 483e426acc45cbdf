/* The floor: a statically linked program that only exits. */
int main(void) { return 0; }
