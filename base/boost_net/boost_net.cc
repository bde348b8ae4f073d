// The compiled code of Boost.Asio, its TLS layer and Boost.Beast, built once for the whole program.
// Every other file that includes their headers sees BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (from the boost_net target), so it only declares what is here.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
