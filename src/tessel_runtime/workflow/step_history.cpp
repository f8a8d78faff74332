#include "tessel_runtime/workflow/step_history.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.hpp"

namespace tessel_runtime::workflow {

namespace {

// Room of a first block; each block made for growth has twice the records it starts with.
constexpr std::size_t kFirstRoom = 16;

}  // namespace

class StepHistory::Block {
 public:
  explicit Block(std::size_t capacity)
      : capacity_(capacity), records_(std::allocator<StepRecord>().allocate(capacity)) {}
  ~Block() {
    std::destroy_n(records_, claimed_.load(std::memory_order_acquire));
    std::allocator<StepRecord>().deallocate(records_, capacity_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  StepRecord* records() const { return records_; }
  std::size_t capacity() const { return capacity_; }

  // Builds the record of slot `index`, unless the slot is out of room or taken: only a history of
  // `index` records may fill it, and of several such copies only the first that tries.
  template <class... Args>
  bool emplace(std::size_t index, Args&&... args) {
    if (index >= capacity_) return false;
    std::size_t expected = index;
    if (!claimed_.compare_exchange_strong(expected, index + 1, std::memory_order_acq_rel)) return false;
    try {
      std::construct_at(records_ + index, std::forward<Args>(args)...);
    } catch (...) {
      claimed_.store(index, std::memory_order_release);
      throw;
    }
    return true;
  }

  // Takes the kept texts of `from`'s first `count` records, which this block holds copies of.
  void take_texts(Block& from, std::size_t count) {
    std::lock_guard held(from.text_mutex_);
    const std::size_t kept = std::min(from.ends_.size(), count);
    text_.assign(from.text_, 0, kept == 0 ? 0 : from.ends_[kept - 1].end);
    ends_.assign(from.ends_.begin(), from.ends_.begin() + static_cast<std::ptrdiff_t>(kept));
  }

  void write_elements(platform::json::TextOutput& out, std::size_t count) {
    if (!keeps_texts) {
      for (std::size_t i = 0; i < count; ++i) platform::json::Codec<StepRecord>::write(out, records_[i]);
      return;
    }
    std::lock_guard held(text_mutex_);
    for (std::size_t i = ends_.size(); i < count; ++i) {
      if (i > 0) text_.push_back(',');
      const std::uint32_t nesting = platform::json::append_measured_text(text_, records_[i]);
      ends_.push_back(End{text_.size(), std::max(nesting, i > 0 ? ends_[i - 1].deepest : 0)});
    }
    if (count > 0) out.raw_elements(std::string_view(text_.data(), ends_[count - 1].end), ends_[count - 1].deepest);
  }

  // False for a block whose records may be changed through `edit`: their texts could go stale.
  bool keeps_texts = true;

 private:
  const std::size_t capacity_;
  StepRecord* const records_;
  // Slots [0, claimed_) hold records, each for the block's lifetime.
  std::atomic<std::size_t> claimed_ = 0;
  std::mutex text_mutex_;
  // The compact JSON of the first ends_.size() records, comma-separated.
  std::string text_;
  // Of record i: where its text ends, and the most levels of arrays and objects in the texts of
  // records 0 to i.
  struct End {
    std::size_t end;
    std::uint32_t deepest;
  };
  std::vector<End> ends_;
};

StepHistory::StepHistory(std::vector<StepRecord> records) {
  if (records.empty()) return;
  block_ = std::make_shared<Block>(std::max(kFirstRoom, 2 * records.size()));
  data_ = block_->records();
  for (StepRecord& record : records) block_->emplace(size_++, std::move(record));
}

StepHistory::StepHistory(std::initializer_list<StepRecord> records)
    : StepHistory(std::vector<StepRecord>(records)) {}

StepHistory::StepHistory(StepHistory&& other) noexcept
    : block_(std::move(other.block_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

StepHistory& StepHistory::operator=(StepHistory&& other) noexcept {
  if (this != &other) {
    block_ = std::move(other.block_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void StepHistory::take_own_block(std::size_t capacity, bool keep_texts) {
  auto own = std::make_shared<Block>(capacity);
  for (std::size_t i = 0; i < size_; ++i) own->emplace(i, data_[i]);
  own->keeps_texts = keep_texts;
  if (keep_texts && block_ && block_->keeps_texts) own->take_texts(*block_, size_);
  block_ = std::move(own);
  data_ = block_->records();
}

void StepHistory::push_back(StepRecord record) {
  if (!block_ || !block_->emplace(size_, std::move(record))) {
    take_own_block(std::max(kFirstRoom, 2 * size_), true);
    block_->emplace(size_, std::move(record));
  }
  ++size_;
}

StepRecord& StepHistory::edit(std::size_t index) {
  take_own_block(std::max(kFirstRoom, 2 * size_), false);
  return block_->records()[index];
}

void StepHistory::truncate(std::size_t count) { size_ = std::min(count, size_); }

void StepHistory::resize(std::size_t count) {
  truncate(count);
  while (size_ < count) push_back(StepRecord{});
}

void StepHistory::clear() {
  block_.reset();
  data_ = nullptr;
  size_ = 0;
}

void StepHistory::write_elements(platform::json::TextOutput& out) const {
  if (size_ > 0) block_->write_elements(out, size_);
}

bool operator==(const StepHistory& left, const StepHistory& right) {
  if (left.size_ != right.size_) return false;
  return left.data_ == right.data_ || std::equal(left.begin(), left.end(), right.begin());
}

}  // namespace tessel_runtime::workflow
