#pragma once

// Typical messages of the per-frame traffic, for the tests and benchmarks that measure what handling
// one costs.

#include <cstdint>

#include "Object.pb.h"

namespace testsupport {

// What a game client sends about thirty times a second.
inline Vemtra::ClientUpdate sampleClientUpdate() {
    Vemtra::ClientUpdate update;
    Vemtra::Orientation* o = update.mutable_orientation();
    o->set_w(0.92f);
    o->set_x(0.0f);
    o->set_y(0.38f);
    o->set_z(0.0f);
    update.set_boosterson(0x1 | 0x8);
    update.set_latency_serial_num(4711);
    return update;
}

// An update about a player as the sender writes it: with a 6-byte varint id, a synchronised clock.
inline Vemtra::ObjectUpdate sampleObjectUpdate(uint64_t id) {
    Vemtra::ObjectUpdate update;
    update.set_id(id);
    update.set_timestamp(1234567890u);
    Vemtra::Position* p = update.mutable_position();
    p->set_x(-312.25f);
    p->set_y(-87.5f);
    p->set_z(640.125f);
    Vemtra::Orientation* o = update.mutable_orientation();
    o->set_w(0.5f);
    o->set_x(0.5f);
    o->set_y(-0.5f);
    o->set_z(0.5f);
    update.set_latency_serial_num(4711);
    return update;
}

}  // namespace testsupport
