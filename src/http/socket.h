// The Asio types of one connection of the HTTP server, internal to src/http.
//
// A connection's work runs on its own strand; its socket and stream name the
// strand's type so that no operation goes through a type-erased executor.
// Types only.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace kelvox::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = tcp::socket::rebind_executor<Strand>::other;
using Stream = beast::basic_stream<tcp, Strand>;

}  // namespace kelvox::http
