// Work that compress takes up when its caller starts it ahead. The command line knows
// the input and the settings before the automatic selection has chosen the domain: the
// RAW pass of the input runs while the selection's trials run, and each candidate's
// stream set of the whole input is packed beside them. compress adopts what was started
// for its own call (the same input, line limit, backend and preset; the same streams,
// stream for stream); the container is the same as without it.
//
// One pass is held at a time, for the whole process. Thread-safe: no call holds the
// lock over the state while it waits for work or destroys it. Dropping work waits for
// its thread to stop: a caller holding the interpreter's lock releases it first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/container/directory.h"
#include "framework/pipeline/early_raw.h"
#include "framework/pipeline/host.h"
#include "framework/pipeline/stream_codec.h"
#include "framework/support/progress.h"

namespace qz7::pipeline {

// Starts the RAW pass of request ahead of compress when threads and memory allow
// (start_early_raw); the pass and the packs held before are called off. The read of
// the input reports its bytes to reading, the pass to raw_pass (either may be
// nullptr). Whether a pass started.
bool start_raw_ahead(const RawPassRequest& request, progress::Part* reading = nullptr,
                     progress::Part* raw_pass = nullptr);
// Calls off the pass held ahead and every pack ahead.
void drop_raw_ahead();
// Asks the pass held ahead and every pack ahead to end at their next check, without
// waiting for them (drop_raw_ahead does): what a stop of the work beside them calls,
// so that they end at once rather than once the stop has unwound to drop_raw_ahead.
void call_off_raw_ahead();
// The pass held ahead when it was started for request, else nullptr; the pass held is
// given up either way (its packs stay).
std::unique_ptr<EarlyRaw> take_raw_ahead(const RawPassRequest& request);

// Packs ahead are wanted only while a RAW pass is held ahead for the file at input,
// without a line limit.
bool packs_ahead_wanted(const std::string& input);
// The backend byte of the streams an offer packs (the pass's backend), or nullopt
// while no pass is held.
std::optional<int64_t> pack_ahead_backend();
// Offers domain's stream set of the whole input (its streams given the backend byte of
// pack_ahead_backend()): packed at the preset of the pass held, on a thread of its own
// when one is granted, else not at all. Ignored while no pass is held.
void offer_pack_ahead(const std::string& domain, EncodedStreams streams);
// Calls off the packs of every domain but domain.
void keep_pack_ahead(const std::string& domain);
// The directory body of entries packed at preset: the pack made ahead for domain of
// these very entries (names, backend bytes and bytes, in order) at that preset, once it
// has ended (waited for while host.check_stop() runs every 50 ms), or nullopt when
// there is none or it failed (the caller packs them itself). Every pack ahead is given
// up.
std::optional<std::string> take_pack_ahead(const std::string& domain, const std::vector<container::PackEntry>& entries,
                                           int64_t preset, Host& host);

}  // namespace qz7::pipeline
