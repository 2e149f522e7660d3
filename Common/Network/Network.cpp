#include "Common/Network/Network.h"

Network* Network::getInstance() {
    // Created on first use, thread-safely, and never destroyed: the I/O thread may still print a
    // diagnostic line while the process ends.
    static Network* instance = new Network();
    return instance;
}
