#pragma once

// The type byte of a frame: which message class of package Vemtra the frame's payload holds.
// Only these 14 messages travel in frames of their own; the other six occur only inside them.
namespace MessageTypes {
enum MessageType {
    Logout = 42,
    ObjectInfo = 43,
    ObjectUpdate = 44,
    ObjectDestroy = 45,
    ClientUpdate = 46,
    Welcome = 47,
    Login = 48,
    ServerWelcome = 49,
    ConnectToNearBy = 50,
    TransferControl = 51,
    CoordinatorWelcome = 52,
    TransferPlayerTo = 53,
    Ping = 54,
    Pong = 55
};
}  // namespace MessageTypes
