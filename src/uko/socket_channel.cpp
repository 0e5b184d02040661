// The socket channel to a gateway process.
#include <string>

#include "channel.hpp"
#include "log_sink.hpp"

namespace uko {

std::unique_ptr<Channel> open_socket_channel(std::string_view address) {
    try {
        log::line(0, "uko: gateway channel: no socket channel for \"" + std::string(address) + "\"");
    } catch (...) {
    }
    return nullptr;
}

}  // namespace uko
