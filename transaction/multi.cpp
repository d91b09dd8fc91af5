// Batches: many exchanges from one thread (cvssl_multi_*). Each item runs
// the exchange that cvssl_send runs, with the same contract; the batch only
// decides when each one starts and how long the whole may take.

#include "multi.h"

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

void runBatch(std::vector<BatchItem>& items, std::size_t first, int timeoutMs,
              int /*maxInFlight*/) {
  const Deadline batch(timeoutMs);
  for (std::size_t i = first; i < items.size(); ++i) {
    BatchItem& item = items[i];
    if (item.finished) continue;
    if (batch.expired()) {
      finish(item, notStarted(item));
      continue;
    }
    ERR_clear_error();
    const auto started = std::chrono::steady_clock::now();
    Exchange exchange(*item.settings, item.host.c_str(), item.port, item.request.data(),
                      item.request.size(), batch);
    if (exchange.run()) {
      item.reply = exchange.takeReply(started);
      item.finished = true;
    } else {
      finish(item, exchange.failure());
    }
  }
  ERR_clear_error();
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
    if (!settingsFromOptions(*options, settings.get(), &problem)) {
      Failure f;
      f.set(CVSSL_E_CREDENTIALS, CVSSL_PHASE_CREDENTIALS, Step::kCredentials,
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
