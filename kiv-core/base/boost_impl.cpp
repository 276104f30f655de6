// The compiled parts of Asio (with its TLS layer) and Beast, built once here:
// every other file sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
