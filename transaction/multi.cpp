// Batches: many exchanges from one thread (cvssl_multi_*). Each item runs
// the exchange that cvssl_send runs, with the same contract; the batch only
// decides when each one starts and how long the whole may take.

#include "multi.h"

#include <poll.h>

#include <algorithm>
#include <new>
#include <utility>

#include <openssl/err.h>

#include "api_guard.h"
#include "exchange.h"
#include "legacy_text.h"
#include "options_internal.h"

namespace cvssl_internal {
namespace {

constexpr int kMaxInFlight = 1024;

std::string where(const BatchItem& item) { return item.host + ":" + std::to_string(item.port); }

void finish(BatchItem& item, Failure failure) {
  if (failure.legacyText.empty()) failure.legacyText = legacyText(failure);
  item.failure = std::move(failure);
  item.finished = true;
}

// An item the batch's deadline left unstarted: nothing of it went anywhere.
Failure notStarted(const BatchItem& item) {
  Failure f;
  f.code = CVSSL_E_TIMEOUT;
  f.phase = CVSSL_PHASE_NONE;
  f.step = Step::kConnect;
  f.stepStatus = -1;
  f.message = "The batch's time limit passed before the exchange with " + where(item) +
              " started; nothing was sent";
  return f;
}

}  // namespace

namespace {

// One exchange of the batch under way.
struct InFlight {
  BatchItem* item;
  std::unique_ptr<Exchange> exchange;
  std::chrono::steady_clock::time_point started;
  size_t firstFd = 0;  // its descriptors in the batch's poll set
  size_t fdCount = 0;
};

// Ends an item with its exchange's outcome.
void conclude(InFlight& run) {
  if (run.exchange->failure().failed()) {
    finish(*run.item, run.exchange->failure());
  } else {
    run.item->reply = run.exchange->takeReply(run.started);
    run.item->finished = true;
  }
}

// Advances one exchange with the thread's OpenSSL error queue to itself:
// what one exchange left there must never be blamed on another. True when
// it has its outcome.
bool advance(InFlight& run) {
  ERR_clear_error();
  const Progress progress = run.exchange->advance();
  ERR_clear_error();
  if (progress == Progress::kWaiting) return false;
  conclude(run);
  return true;
}

}  // namespace

// One thread, one poll over every exchange in flight. Items start in the
// order added, as others end; each runs the steps cvssl_send runs, so its
// contract is the same, and its limits are capped by the batch's deadline.
void runBatch(std::vector<BatchItem>& items, std::size_t first, int timeoutMs,
              int maxInFlight) {
  const Deadline batch(timeoutMs);
  const std::size_t cap = static_cast<std::size_t>(maxInFlight);
  std::vector<InFlight> inFlight;
  inFlight.reserve(std::min(cap, items.size() - std::min(first, items.size())));
  std::vector<pollfd> fds;
  std::size_t next = first;

  for (;;) {
    // Start items while there is room.
    while (inFlight.size() < cap && next < items.size()) {
      BatchItem& item = items[next++];
      if (item.finished) continue;
      if (batch.expired()) {
        finish(item, notStarted(item));
        continue;
      }
      InFlight run{&item,
                   std::make_unique<Exchange>(*item.settings, item.host.c_str(), item.port,
                                              item.request.data(), item.request.size(), batch),
                   std::chrono::steady_clock::now()};
      if (!advance(run)) inFlight.push_back(std::move(run));
    }
    if (inFlight.empty()) {
      if (next >= items.size()) break;
      continue;
    }

    // Wait for any of them, or for the earliest wake-up time.
    fds.clear();
    auto wake = std::chrono::steady_clock::time_point::max();
    for (InFlight& run : inFlight) {
      run.firstFd = fds.size();
      run.exchange->interest(&fds);
      run.fdCount = fds.size() - run.firstFd;
      wake = std::min(wake, run.exchange->wakeAt());
    }
    int polled;
    {
      CancelPoint cancelPoint;
      polled = poll(fds.data(), fds.size(), msUntil(wake));
    }
    if (polled < 0) {
      // Interrupted: look again; each exchange still ends at its deadline.
      for (pollfd& p : fds) p.revents = 0;
    }

    // Advance those that are ready or due; keep the others in order.
    const auto now = std::chrono::steady_clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < inFlight.size(); ++i) {
      InFlight& run = inFlight[i];
      bool due = run.exchange->wakeAt() <= now;
      for (std::size_t k = 0; k < run.fdCount && !due; ++k) {
        due = fds[run.firstFd + k].revents != 0;
      }
      bool done = false;
      if (due) {
        run.exchange->ready(fds.data() + run.firstFd, run.fdCount);
        done = advance(run);
      }
      if (!done) {
        if (kept != i) inFlight[kept] = std::move(run);
        ++kept;
      }
    }
    inFlight.erase(inFlight.begin() + static_cast<long>(kept), inFlight.end());
  }
}

namespace {

int add(cvssl_multi* multi, const cvssl_options* options, const char* host, int port,
        const void* request, size_t requestLen, size_t* index) {
  if (multi == nullptr || options == nullptr || (request == nullptr && requestLen > 0)) {
    return CVSSL_E_BAD_OPTION;
  }
  BatchItem item;
  item.host = host != nullptr ? host : "";
  item.port = port;
  const auto* bytes = static_cast<const unsigned char*>(request);
  item.request.assign(bytes, bytes + requestLen);
  if (multi->lastOptions != options || multi->lastGeneration != options->generation) {
    auto settings = std::make_shared<CallSettings>();
    std::string problem;
    int code = CVSSL_E_CREDENTIALS;
    if (!settingsFromOptions(*options, settings.get(), &problem, &code)) {
      Failure f;
      f.set(code, CVSSL_PHASE_CREDENTIALS, Step::kCredentials,
            "Unusable credentials: " + problem);
      finish(item, std::move(f));
      settings.reset();
    }
    multi->lastOptions = settings ? options : nullptr;
    multi->lastGeneration = options->generation;
    multi->lastSettings = std::move(settings);
  }
  item.settings = multi->lastSettings;
  multi->items.push_back(std::move(item));
  if (index != nullptr) *index = multi->items.size() - 1;
  return CVSSL_OK;
}

int outOfMemoryOr(Trouble trouble, int result) {
  if (trouble == Trouble::kNone) return result;
  return trouble == Trouble::kOutOfMemory ? CVSSL_E_OUT_OF_MEMORY : CVSSL_E_INTERNAL;
}

}  // namespace
}  // namespace cvssl_internal

using cvssl_internal::guarded;
using cvssl_internal::Trouble;

extern "C" cvssl_multi* cvssl_multi_new(void) { return new (std::nothrow) cvssl_multi(); }

extern "C" void cvssl_multi_free(cvssl_multi* multi) { delete multi; }

extern "C" int cvssl_multi_add(cvssl_multi* multi, const cvssl_options* options,
                               const char* host, int port, const void* request,
                               size_t request_len, size_t* index) {
  int result = CVSSL_OK;
  const Trouble trouble = guarded([&] {
    result = cvssl_internal::add(multi, options, host, port, request, request_len, index);
  });
  return cvssl_internal::outOfMemoryOr(trouble, result);
}

extern "C" int cvssl_multi_run(cvssl_multi* multi, int timeout_ms, int max_in_flight) {
  if (multi == nullptr || max_in_flight < 1 || max_in_flight > cvssl_internal::kMaxInFlight) {
    return CVSSL_E_BAD_OPTION;
  }
  const Trouble trouble = guarded([&] {
    cvssl_internal::runBatch(multi->items, multi->run, timeout_ms, max_in_flight);
  });
  if (trouble == Trouble::kNone) multi->run = multi->items.size();
  return cvssl_internal::outOfMemoryOr(trouble, CVSSL_OK);
}

extern "C" size_t cvssl_multi_count(const cvssl_multi* multi) {
  return multi != nullptr ? multi->items.size() : 0;
}

extern "C" int cvssl_multi_result(const cvssl_multi* multi, size_t index,
                                  const cvssl_reply** reply, cvssl_failure* failure) {
  if (reply != nullptr) *reply = nullptr;
  if (multi == nullptr || index >= multi->items.size() || !multi->items[index].finished) {
    return CVSSL_E_BAD_OPTION;
  }
  const cvssl_internal::BatchItem& item = multi->items[index];
  if (item.reply) {
    if (reply != nullptr) *reply = item.reply.get();
    return CVSSL_OK;
  }
  if (failure != nullptr) item.failure.copyTo(failure);
  return item.failure.code;
}
