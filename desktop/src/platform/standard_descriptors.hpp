// Standard input, output and error as the program's own: never one of the
// files it opens.
#pragma once

namespace pellam::platform {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A
// launcher may start us with one closed (`>&-`); the next file opened would
// otherwise take its number, and standard output's or error's lines would
// land in it (the day's log, a temporary file about to replace settings),
// or its bytes be read as standard input. Only system calls: it is meant to
// run before anything else in the process, the libraries' initialisers
// included. A descriptor /dev/null cannot be opened on stays closed.
void open_closed_standard_descriptors() noexcept;

}  // namespace pellam::platform
