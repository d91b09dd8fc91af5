// A batch of exchanges driven by one thread (cvssl_multi_*). Internal.
#ifndef CVSSL_MULTI_H
#define CVSSL_MULTI_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call_settings.h"
#include "cvssl/cvssl.h"
#include "failure.h"

namespace cvssl_internal {

// One exchange of a batch: what to send where, and, once run, its outcome.
struct BatchItem {
  std::shared_ptr<const CallSettings> settings;
  std::string host;
  int port = 0;
  std::vector<unsigned char> request;
  bool finished = false;
  std::unique_ptr<cvssl_reply> reply;  // on success
  Failure failure;                     // otherwise
};

// Runs items [first, items.size()) with at most maxInFlight connections at
// once, all within timeoutMs (< 0: each item's own limit only), and gives
// each its outcome.
void runBatch(std::vector<BatchItem>& items, std::size_t first, int timeoutMs, int maxInFlight);

}  // namespace cvssl_internal

// The batch as the C interface hands it out.
struct cvssl_multi {
  std::vector<cvssl_internal::BatchItem> items;
  std::size_t run = 0;  // items before this one have run
  // The settings made of the options last added, while they are unchanged.
  const cvssl_options* lastOptions = nullptr;
  std::uint64_t lastGeneration = 0;
  std::shared_ptr<const cvssl_internal::CallSettings> lastSettings;
};

#endif
