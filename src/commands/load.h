// The load command's body: the timed, concurrent load test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "commands/load_progress.h"
#include "commands/load_schedule.h"
#include "commands/replay_options.h"
#include "http/url.h"

namespace velmic::commands {

// How a load test ended, for the exit status.
struct LoadOutcome {
  // The signal (SIGINT, SIGTERM, SIGHUP) that stopped the test; 0 when none.
  int signal = 0;
  // Recording was on (InfluxDB took the start) and some measured result was
  // not recorded: the queue was full, a write was too large or rejected, or
  // the sink did not take it by the end of the final wait.
  bool results_lost = false;
  // A --fail-if condition holds for what the test measured.
  bool threshold_failed = false;
  // The --summary file could not be written.
  bool summary_lost = false;
  // The failure the test ended on, its fatal line logged already: the
  // filters left no entry to replay, or InfluxDB rejected a write.  Empty
  // otherwise.
  Error error;
};

// What tells one test's records from another's.
struct LoadIdentity {
  // The value of the tag "run" on every point the test records; one that
  // RunIDProblem accepts.  "" makes LoadTest draw a new one (NewRunID).
  std::string run_id;
  // The archive's file name as given, for the test_run points.
  std::string archive;
  // This process as instance `instance` (from 0) of `instances` that make
  // up one run; `instances` 0: the run is this process alone.  Each point
  // then carries the tag "instance" too, and the workers are the run's
  // total, of which this instance runs its share (InstanceWorkers).
  int64_t instance = 0;
  int64_t instances = 0;
};

// When the test starts.
struct LoadStart {
  // The wall-clock time (nanoseconds since 1970) at which the requests
  // start, once everything is ready; the test then ends at this time plus
  // its duration.  Unset: as soon as it is ready.
  std::optional<int64_t> at;
};

// How the test makes its load.
// How the workers connect.
enum class ConnectionUse {
  kFresh,    // a fresh connection (and TLS handshake) for every request
  kPerPass,  // one connection per origin for each pass, kept for its requests
};

struct LoadModel {
  // The open model: passes of the archive started per second in all (every
  // instance together; fractions allowed), each with a fresh cookie jar,
  // the entries in order as a worker's pass; the workers are then the cap
  // on passes in flight, and an arrival that finds that many in flight is
  // missed (counted, never queued).  0: the closed model, where each worker
  // replays the archive pass after pass.
  double rate = 0;
  // The open model's arrivals at random (Poisson) instead of evenly spaced.
  bool poisson = false;
  // A ramp: the stages' targets are rates in the open model (`rate` then
  // only chooses it), worker counts in the closed one, where `workers` is
  // their peak and the workers start and stop at pass boundaries as the
  // target moves.  Empty: a steady load.
  std::vector<Stage> stages;
  // The pause before each entry of a pass but its first, in both models;
  // a pass stays sequential, and a pause is no request's time.
  Think think;
  ConnectionUse connections = ConnectionUse::kFresh;
};

// How late a test may start after LoadStart::at; later, it does not run.
inline constexpr std::chrono::seconds kStartLateness{1};

// 1 when the test ended on a failure (`error`), else 128 + the signal when
// one stopped the test, else 99 when a condition failed, else 1 when
// results or the summary were lost, else 0.
int LoadExitStatus(const LoadOutcome& o);

// Connects the InfluxDB sink named by `u` (with `influx_token` as its
// credentials when not empty; a URL that names no server is fatal: "Error: "
// and the reason, exit status 1, before the archive is read), reads the archive, runs `workers`
// workers replaying it for `timeout`, and prints the end line on `out`.
// Then, whether or not InfluxDB took the results, what the process measured
// is shown on standard error, judged by the conditions of `summary` and
// written to its file (LoadProgress::PrintReport).
//
// With a start time in `start`, the test reads the archive, checks
// InfluxDB and starts its loops, then waits for that time (a stop signal
// ends the wait as it would end the test) and runs until it plus the
// duration.  When the time is more than kStartLateness past, the test
// sends no request and records nothing: the fatal line "start time passed
// N s ago" (N in seconds, one decimal) and that failure returned (exit
// status 1).  Past it already at the call, it does not even connect to
// InfluxDB; past it only after the set-up, the database check was made.
//
// The run id of `identity` comes first in the log ("Run ID: ..."); every
// point recorded carries it as the tag "run".  When recording, one point of
// measurement test_run goes to InfluxDB as the loops start and one after the
// final accounting (AppendRunPoint says what they hold), each tried again
// like a write of results; one that cannot be written is a warning, never
// the test's failure.
//
// With a rate in `model`, `workers` caps the passes in flight.  The
// arrivals of instance I of K come at the offsets (I + nK) / rate from the
// start (--start-at's time, when given, so that the instances' arrivals
// interleave into one schedule), and each loop of the instance takes every
// L-th of them.  The missed arrivals go to the status line, the report, the
// end point (Missed) and the conditions on missed.
//
// The entries replayed are the archive's http and https ones that `options`
// selects, retargeted by it; how many of the archive's entries that is goes
// to the log ("Replaying 12 of 31 entries").  When the filters of `options`
// leave none, the test does not start: a fatal line and that failure
// returned (exit status 1).
//
// The test stops at the deadline, at the first SIGINT, SIGTERM or SIGHUP
// (those are blocked in every thread and taken by a thread of the test; a
// second one ends the process at once with 128 + its number; the first
// during the database check ends the wait for it, and no worker starts),
// or when InfluxDB rejects a write.  Then no request starts, the results measured are
// handed to the sink, which gets a bounded final wait, and each kind of loss
// is logged with its count.  A rejected write is fatal after that: the
// fatal line "Error:  " and the server's answer, and that failure returned
// (exit status 1).
//
// With ConnectionUse::kPerPass each pass of a worker keeps one HTTP/1.1
// connection per origin for its requests (net::ExchangeKept), reads every
// body to its end, and closes them at its end; each point then says whether
// its request went on a reused connection (TestResult::Reused).
//
// Returns with threads still running, on purpose: workers whose request was
// in flight at the deadline (they end when it does, recording nothing), the
// sink's writers when the final wait ran out, the one that checked the
// database and then writes the test_run points, and the thread taking the
// stop signals.  Waiting for them would make the test's end depend on the slowest
// server answer or InfluxDB write instead of the deadline.  They keep the
// state they share alive themselves, but they use libcurl, the log and the
// standard streams to the end, so the caller must end the process without
// running static destructors: flush the output, then std::_Exit.  A caller
// that returns from main instead races those threads against the
// destructors.
LoadOutcome LoadTest(Reader& r, int64_t workers, std::chrono::nanoseconds timeout, net::URL u,
                     std::ostream& out, const ReplayOptions& options = {},
                     const std::string& influx_token = "",
                     const LoadSummaryOptions& summary = {},
                     const LoadIdentity& identity = {}, const LoadStart& start = {},
                     const LoadModel& model = {});

}  // namespace velmic::commands
