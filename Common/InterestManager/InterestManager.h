#pragma once

class NetworkObject;

// The per-object hook for interest management, run once per frame after the object has moved. No
// interest rules exist: every player and watcher gets every broadcast.
class InterestManager {
public:
    void update(NetworkObject* object);
};
