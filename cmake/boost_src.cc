// The compiled parts of Boost.JSON and Boost.URL, built from their sources in
// this one translation unit. The Windows build has no prebuilt Boost
// libraries for its target; the Linux build links Debian's instead.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
