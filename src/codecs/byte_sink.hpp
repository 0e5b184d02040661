// Bounds-checked output cursor over a byte range: a write that would pass
// the end is refused and writes nothing.
#pragma once

#include <cstddef>
#include <span>

namespace fanout2::codecs {

template <typename Byte>
class ByteSink {
public:
    explicit ByteSink(std::span<Byte> out) noexcept : out_(out) {}

    [[nodiscard]] bool put(std::span<const Byte> bytes) noexcept {
        if (bytes.size() > out_.size() - used_) return false;
        for (std::size_t i = 0; i < bytes.size(); ++i) out_[used_ + i] = bytes[i];
        used_ += bytes.size();
        return true;
    }
    std::size_t used() const noexcept { return used_; }

private:
    std::span<Byte> out_;
    std::size_t used_ = 0;
};

}  // namespace fanout2::codecs
