// What the platform's own files share; not for the rest of the program.
#pragma once

#include <string>

namespace rilo::platform {

// Readies the system's sockets before the first call that needs them
// (Winsock's start on Windows; nothing elsewhere).
void start_network();

// The text of a getaddrinfo failure.
std::string lookup_error(int code);

}  // namespace rilo::platform
