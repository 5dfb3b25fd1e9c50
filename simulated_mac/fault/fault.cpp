#include "tovali_sim/fault.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

namespace tovali::fault {
namespace {

struct Rule {
  int32_t status = 0;
  int skip = 0;
  // -1 never runs out; a positive count drops by one per answer and stops the rule at 0.
  int times = -1;
  int fired = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Rule, std::less<>> rules;
  std::atomic<bool> any{false};  // lets the I/O threads pass without the lock when nothing is injected
};

Registry& registry() {
  static auto* r = new Registry();  // outlives every static that might call a stand-in at exit
  return *r;
}

// Bytes are read from high to low; if any is outside printable ASCII, the whole code is written in
// hex instead, e.g. 0x6e737274 gives "nsrt" but 1 gives "0x1".
std::string four_cc(uint32_t code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    if (c < 0x20 || c > 0x7E) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", code);
      return hex;
    }
    s.push_back(c);
  }
  return s;
}

// Called with the lock held.
std::optional<int32_t> take(Registry& r, std::string_view k) {
  auto it = r.rules.find(k);
  if (it == r.rules.end()) return std::nullopt;
  Rule& rule = it->second;
  if (rule.skip > 0) {
    --rule.skip;
    return std::nullopt;
  }
  // A rule that ran out stays in the table, so fired still reports it and it still hides less
  // specific keys from hit.
  if (rule.times == 0) return std::nullopt;
  if (rule.times > 0) --rule.times;
  ++rule.fired;
  return rule.status;
}

}  // namespace

void inject(std::string key, int32_t status, int skip, int times) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  r.rules[std::move(key)] = Rule{status, skip, times, 0};
  r.any.store(true, std::memory_order_release);
}

void remove(std::string_view key) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.rules.find(key);
  if (it != r.rules.end()) r.rules.erase(it);
  // The flag goes false only when the last rule is gone.
  r.any.store(!r.rules.empty(), std::memory_order_release);
}

void clear() {
  auto& r = registry();
  std::lock_guard l(r.mu);
  r.rules.clear();
  r.any.store(false, std::memory_order_release);
}

int fired(std::string_view key) {
  auto& r = registry();
  std::lock_guard l(r.mu);
  auto it = r.rules.find(key);
  return it == r.rules.end() ? 0 : it->second.fired;
}

std::string key(std::string_view call, uint32_t selector) { return std::string(call) + ":" + four_cc(selector); }
std::string key(std::string_view call, uint32_t selector, uint32_t object) {
  return key(call, selector) + "@" + std::to_string(object);
}

std::optional<int32_t> hit(std::string_view call) {
  auto& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard l(r.mu);
  return take(r, call);
}

std::optional<int32_t> hit(std::string_view call, uint32_t selector, uint32_t object) {
  auto& r = registry();
  if (!r.any.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard l(r.mu);
  // Only the most specific rule present is asked, so a narrow rule's skip counts only its own calls.
  for (const std::string& k : {key(call, selector, object), key(call, selector), std::string(call)}) {
    if (r.rules.count(k)) return take(r, k);
  }
  return std::nullopt;
}

}  // namespace tovali::fault
