// Stops of long work that runs without the interpreter: a check that the layer above
// installs (the bindings run the interpreter's signal handlers there), called between
// the pieces of long loops, so that Ctrl-C or SIGTERM is acted on within a piece.
#pragma once

namespace qz7 {

// Installs check (nullptr: none). What it throws propagates out of the loop that
// called check_interrupt(); it must be cheap when there is nothing to do. Set once,
// while a module loads.
void set_interrupt_check(void (*check)());

// Calls the installed check, if any.
void check_interrupt();

}  // namespace qz7
