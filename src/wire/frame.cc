#include "wire/frame.h"

#include <algorithm>
#include <array>

namespace tarnwick {

namespace {

std::uint32_t decode_length(const std::array<char, LENGTH_FIELD_SIZE>& field) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < LENGTH_FIELD_SIZE; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(field[i])) << (8 * i);
  }
  return length;
}

}  // namespace

std::array<char, LENGTH_FIELD_SIZE> encode_length(std::uint32_t length) {
  std::array<char, LENGTH_FIELD_SIZE> field{};
  for (std::size_t i = 0; i < LENGTH_FIELD_SIZE; ++i) {
    field[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return field;
}

std::span<char> FrameBody::resize_for_overwrite(std::size_t length) {
  if (length > capacity_) {
    storage_.reset();  // release first so that old and new storage never coexist
    storage_ = std::make_unique_for_overwrite<char[]>(length);
    capacity_ = length;
  }
  size_ = length;
  return {storage_.get(), size_};
}

void FrameBody::assign(std::string_view bytes) {
  auto target = resize_for_overwrite(bytes.size());
  std::ranges::copy(bytes, target.begin());
}

IoResult<FrameRead> read_frame(ByteSource& source, FrameBody& body, std::uint32_t* announced) {
  std::array<char, LENGTH_FIELD_SIZE> field{};
  if (auto header = read_exact(source, field); !header) {
    if (header.error().kind() == ErrorKind::UnexpectedEof) return FrameRead::end_of_stream;
    return std::unexpected(std::move(header.error()));
  }
  const std::uint32_t length = decode_length(field);
  if (announced) *announced = length;
  if (length > MAX_FRAME_LEN) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, std::string(MSG_FRAME_TOO_LARGE)));
  }
  auto target = body.resize_for_overwrite(length);
  if (auto filled = read_exact(source, target); !filled) {
    body.clear();
    return std::unexpected(std::move(filled.error()));
  }
  return FrameRead::body;
}

IoResult<void> write_frame(ByteSink& sink, std::string_view body) {
  if (body.size() > MAX_FRAME_LEN) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, std::string(MSG_FRAME_TOO_LARGE)));
  }
  const auto field = encode_length(static_cast<std::uint32_t>(body.size()));
  if (auto written = write_all(sink, field); !written) return written;
  if (auto written = write_all(sink, std::span(body.data(), body.size())); !written) return written;
  return sink.flush();
}

}  // namespace tarnwick
