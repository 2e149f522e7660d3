#pragma once

#include <cmath>

#include "Common/GameObjects/Player.h"
#include "Common/Math/Quaternion.h"
#include "Common/Math/Vector3.h"
#include "Object.pb.h"

// How the engine's value types map onto the wire messages. Destination first, source second;
// components are copied by name, nothing is scaled, normalised or checked. Reading an absent
// sub-message gives zeros: callers that must tell absent from zero test has_...() first.
class ProtobufConversion {
public:
    ProtobufConversion() = delete;

    static inline void orientation(Quaternion* q, const Vemtra::Orientation* o) {
        // Quaternion stores w first; in the message w is the fourth field.
        q->w = o->w();
        q->x = o->x();
        q->y = o->y();
        q->z = o->z();
    }

    static inline void position(Vector3* v, const Vemtra::Position* p) {
        v->x = p->x();
        v->y = p->y();
        v->z = p->z();
    }

    static inline void orientation(Vemtra::Orientation* o, const Quaternion* q) {
        o->set_x(q->x);
        o->set_y(q->y);
        o->set_z(q->z);
        o->set_w(q->w);
    }

    static inline void position(Vemtra::Position* p, const Vector3* v) {
        p->set_x(v->x);
        p->set_y(v->y);
        p->set_z(v->z);
    }

    // The team scores are always sent as 0.
    static inline void playerData(Vemtra::PlayerData* d, const Player* player) {
        d->set_health(player->health);
        d->set_blueteam(player->team == Team::Blue);
        d->set_name(player->name);
        d->set_score(player->score);
        d->set_redteamscore(0);
        d->set_blueteamscore(0);
    }
    // Whether every float of a received message is finite: positions, velocities, orientations and
    // health from a peer are used only when they are (a NaN would spread through the simulation).
    static inline bool isFinite(const Vemtra::Position& p) {
        return std::isfinite(p.x()) && std::isfinite(p.y()) && std::isfinite(p.z());
    }

    static inline bool isFinite(const Vemtra::Orientation& o) {
        return std::isfinite(o.x()) && std::isfinite(o.y()) && std::isfinite(o.z()) && std::isfinite(o.w());
    }

    static inline bool isFinite(const Vemtra::ObjectInfo& info) {
        return isFinite(info.position()) && isFinite(info.orientation()) &&
               (!info.has_playerdata() || std::isfinite(info.playerdata().health())) &&
               (!info.has_projectiledata() || isFinite(info.projectiledata().velocity()));
    }

    static inline bool isFinite(const Vemtra::ObjectUpdate& update) {
        return (!update.has_position() || isFinite(update.position())) &&
               (!update.has_orientation() || isFinite(update.orientation()));
    }

    static inline bool isFinite(const Vemtra::TransferControl& control) {
        return isFinite(control.data().position()) && isFinite(control.data().velocity()) &&
               (!control.has_objectinfo() || isFinite(control.objectinfo()));
    }
};
