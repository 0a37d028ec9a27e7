#pragma once
// The settings of the backend's HTTP client (http_client.h), apart from the client itself, so
// that the application state can hold them without the client's header.

#include <cstddef>
#include <string>

#include "http/transfer.h"

namespace mvr {

struct HttpClientOptions {
    std::string user_agent = TransferOptions{}.user_agent;
    long stall_bytes_per_second = TransferOptions{}.stall_bytes_per_second;
    long stall_seconds = TransferOptions{}.stall_seconds;
    // The most a reply body of send() (a JSON reply) may hold, with the bodies of the
    // redirects before it. A mirror page is well under a MiB; a reply beyond this is no reply
    // of the backend, and is not held in memory.
    std::size_t max_reply_bytes = std::size_t{32} << 20;
};

}  // namespace mvr
