#include "wire/frame.h"

#include <algorithm>
#include <array>

namespace tarnwick {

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
  FrameLengthField field{};
  if (auto header = read_exact(source, field); !header) {
    if (header.error().kind() == ErrorKind::UnexpectedEof) return FrameRead::end_of_stream;
    return std::unexpected(std::move(header.error()));
  }
  const std::uint32_t length = decode_frame_length(field);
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
  const auto field = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  if (auto written = write_all(sink, field); !written) return written;
  if (auto written = write_all(sink, std::span(body.data(), body.size())); !written) return written;
  return sink.flush();
}

}  // namespace tarnwick
