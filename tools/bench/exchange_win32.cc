/*
 * Builds request frames, reads reply frames and joins the two into a checked round trip. A reply
 * is gathered in a loop that first wants only the length field, then learns the full frame size
 * from it. The call counts belong to the caller and grow with every call made, so one set can span
 * many frames.
 */
#include "bench/exchange_win32.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/handle_io_win32.h"

namespace tarnwick::bench {

RequestFrame::RequestFrame(std::size_t body) : size_(FRAME_LENGTH_SIZE + body) {
  char* frame = buffer_.frame();
  std::ranges::copy(encode_frame_length(static_cast<std::uint32_t>(body)), frame);
  for (std::size_t i = 0; i < body; ++i) {
    frame[FRAME_LENGTH_SIZE + i] = static_cast<char>('a' + i % 26);
  }
  // The quotes replace the first and last letter, so a body of 5 reads "bcd" with its quotes. A
  // body of 0 or 1 byte has no room for both and stays as it is.
  if (body >= 2) {
    frame[FRAME_LENGTH_SIZE] = '"';
    frame[size_ - 1] = '"';
  }
}

IoResult<std::size_t> read_reply(HANDLE from, std::span<char> reply, CallCounts& counts,
                                 Reads reads) {
  std::size_t have = 0;
  std::size_t frame_size = FRAME_LENGTH_SIZE;
  bool length_known = false;
  while (have < frame_size) {
    // A greedy first read offers the whole buffer, so a frame written in one piece can arrive in
    // one read. Once the length is known, both modes ask only for the rest of this frame.
    const std::size_t ask =
        reads == Reads::greedy && !length_known ? reply.size() - have : frame_size - have;
    DWORD delivered = 0;
    const BOOL done =
        ::ReadFile(from, reply.data() + have, static_cast<DWORD>(ask), &delivered, nullptr);
    ++counts.reads;
    // Only a failure before the first byte keeps the system's error; later the frame is cut short,
    // whatever the cause.
    if (!done && have == 0) return std::unexpected(last_os_error());
    if (!done || delivered == 0) {
      return std::unexpected(
          IoError::custom(ErrorKind::UnexpectedEof, "the reply ended inside its frame"));
    }
    have += delivered;
    if (!length_known && have >= FRAME_LENGTH_SIZE) {
      length_known = true;
      const std::size_t length = decode_frame_length(reply.first<FRAME_LENGTH_SIZE>());
      // Checked before frame_size grows, because the reads that follow would otherwise run past
      // the reply buffer.
      if (length > MAX_FRAME_LEN) {
        return std::unexpected(
            IoError::custom(ErrorKind::InvalidData, "a reply announced " + std::to_string(length)));
      }
      frame_size = FRAME_LENGTH_SIZE + length;
      // Only a greedy read can get here: an exact one never asks beyond the frame.
      if (have > frame_size) {
        return std::unexpected(
            IoError::custom(ErrorKind::InvalidData, "a read went past the reply"));
      }
    }
  }
  return frame_size;
}

IoResult<void> round_trip(Ends ends, std::span<const char> request, std::span<char> reply,
                          CallCounts& counts, bool compare_bytes) {
  if (!write_all(ends.requests, request.data(), request.size(), &counts.writes)) {
    return std::unexpected(last_os_error());
  }
  auto size = read_reply(ends.replies, reply, counts, Reads::greedy);
  if (!size) return std::unexpected(std::move(size.error()));
  if (*size != request.size() ||
      (compare_bytes && std::memcmp(reply.data(), request.data(), request.size()) != 0)) {
    return std::unexpected(IoError::custom(
        ErrorKind::InvalidData, "a reply of " + std::to_string(*size - FRAME_LENGTH_SIZE) +
                                    " bytes is not the echo of a request of " +
                                    std::to_string(request.size() - FRAME_LENGTH_SIZE)));
  }
  // Counted after the checks, so a failed exchange adds its calls but no frame.
  ++counts.frames;
  return {};
}

}  // namespace tarnwick::bench
