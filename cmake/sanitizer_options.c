// Defaults of every sanitised program, beneath what ASAN_OPTIONS sets.
// Undefined behaviour traps where it happens (ud2, SIGILL) rather than
// calling the UBSan runtime: handle_sigill has ASan print the trap's stack
// and source line like any other fault it reports.
__attribute__((visibility("default"), used)) const char* __asan_default_options(void) {
  return "handle_sigill=1";
}
