// Conversions between session rows and the shared records, for the session repository's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/gofmt.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/session.h"
#include "store/database/sqlite.h"

namespace oru::store::database::internal {

namespace standard = foundation::standard;

// The columns EventFromRow reads, in its order.
inline constexpr const char* kEventColumns =
    "id, session_id, seq, turn_id, cycle_id, request_id, type, durability, payload, timestamp";

inline standard::EventEnvelope EventFromRow(const Row& r, size_t first = 0) {
  standard::EventEnvelope e;
  e.version = standard::kEventEnvelopeVersion;
  e.id = standard::EventID(r.Text(first + 0));
  e.session_id = standard::SessionID(r.Text(first + 1));
  e.seq = r.Uint(first + 2);
  e.turn_id = standard::TurnID(r.Text(first + 3));
  e.cycle_id = standard::CycleID(r.Text(first + 4));
  e.request_id = standard::RequestID(r.Text(first + 5));
  e.type = standard::EventType(r.Text(first + 6));
  e.durability = standard::EventDurability(r.Text(first + 7));
  e.payload = base::RawJson::Unchecked(r.Text(first + 8));
  e.timestamp = r.Time(first + 9);
  return e;
}

// The columns SessionFromRow reads, in its order.
inline constexpr const char* kSessionColumns =
    "id, title, parent_session, delegation_depth, origin_session_id, origin_node_id, created_at, "
    "updated_at";

inline standard::Session SessionFromRow(const Row& r) {
  standard::Session s;
  s.id = standard::SessionID(r.Text(0));
  s.title = r.Text(1);
  s.parent_session = r.Text(2);
  s.delegation_depth = r.Int(3);
  std::string origin_session = r.Text(4);
  std::string origin_node = r.Text(5);
  if (!origin_session.empty() || !origin_node.empty()) {
    s.origin =
        standard::SessionOrigin{standard::SessionID(origin_session), standard::NodeID(origin_node)};
  }
  s.created_at = r.Time(6);
  s.updated_at = r.Time(7);
  return s;
}

// Unix milliseconds of t; the zero time keeps its place before every real time.
inline int64_t UnixMillis(base::TimePoint t) {
  constexpr int64_t kZeroTimeUnixMillis = -62135596800000;
  if (base::IsZeroTime(t)) return kZeroTimeUnixMillis;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline base::TimePoint FromUnixMillis(int64_t ms) {
  constexpr int64_t kZeroTimeUnixMillis = -62135596800000;
  // Instants are nanoseconds in 64 bits; anything outside that range reads as the zero time.
  constexpr int64_t kLimit = INT64_MAX / 1000000;
  if (ms <= kZeroTimeUnixMillis || ms <= -kLimit || ms >= kLimit) return base::ZeroTime();
  return base::TimePoint(std::chrono::milliseconds(ms));
}

}  // namespace oru::store::database::internal
