#pragma once

// The machine's raw limit for the server's broadcast: how many datagrams of 1499 bytes one thread
// sends to loopback with plain sendto, round the given number of receiving sockets, while another
// thread keeps those sockets drained.

namespace loadgen {

struct RawSendResult {
    double sentPerSecond = 0;
    double delivered = 0;  // the share of the sent datagrams that reached a socket
    int failures = 0;      // sendto calls that failed
};

RawSendResult measureRawSendto(int recipients, double seconds);

}  // namespace loadgen
