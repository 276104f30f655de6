// Windows: Boost.URL's compiled part, built once here (Debian ships it as a
// Linux library only).
#include <boost/url/src.hpp>
