#pragma once

// The length field that starts every frame: the body's size as four little-endian bytes. The
// codec (frame.h) reads and writes frames with it; the benchmark's bare programs and the
// tests that write frames in pieces use it too. Header only, so that a program that moves
// frames with its own calls includes it without linking the codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick {

inline constexpr std::size_t MAX_FRAME_LEN = 1'048'576;
inline constexpr std::size_t FRAME_LENGTH_SIZE = 4;

using FrameLengthField = std::array<char, FRAME_LENGTH_SIZE>;

[[nodiscard]] constexpr FrameLengthField encode_frame_length(std::uint32_t length) {
  FrameLengthField field{};
  for (std::size_t i = 0; i < FRAME_LENGTH_SIZE; ++i) {
    field[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return field;
}

[[nodiscard]] constexpr std::uint32_t decode_frame_length(
    std::span<const char, FRAME_LENGTH_SIZE> field) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < FRAME_LENGTH_SIZE; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(field[i])) << (8 * i);
  }
  return length;
}

}  // namespace tarnwick
