#pragma once

#include <cstdint>

// The networking hub: a process-wide singleton that owns the UDP socket, the coordinator's peer, the
// server's own qport and id, the message senders, the receiver, the dispatcher and the watchers.
// Other parts reach these members directly through getInstance().
class Network {
public:
    static Network* getInstance();

    uint32_t myQport = 0xFFFFFFFF;  // the server's own qport, drawn by init
    uint64_t ownId = 0;             // the server id, printed in every diagnostic line

private:
    Network() = default;
};
