// Boost.JSON and Boost.URL compiled once for the Windows build (Debian ships
// their libraries for Linux only).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
