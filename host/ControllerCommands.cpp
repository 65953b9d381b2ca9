/*
 * Interprets what a controller sends and answers it through the controller table, whose sends
 * queue instead of blocking. Binary data frames start or extend the track through the track
 * editor. Tag frames are checked before the editor stores them. Text frames are split into
 * key/value pairs, handled in order by the status, target-list, connect, play, pause and seek
 * handlers. A false result from textFrame asks the caller to drop the controller; only a failed
 * target list or a connect result of DropController produces it.
 */
#include "host/ControllerCommands.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/Clock.h"
#include "foundation/SysLog.h"
#include "host/PlaybackStatus.h"
#include "host/SeekRequest.h"
#include "host/SnedMessageFrames.h"
#include "host/TextPairs.h"
#include "protocol/LittleEndian.h"

using ORVEX::SysLog::LEVEL_DEBUG;
using ORVEX::SysLog::LEVEL_INFO;
using ORVEX::SysLog::LEVEL_WARNING;
using TolvenmarkControll::SnedMessageFrames;

namespace {

// Size of the little-endian format word that follows the reserved byte of a data frame.
constexpr std::size_t FormatWordSize = 8;

// Sleeps the whole time, also when a signal cuts the sleep short.
void sleepMilliseconds(unsigned ms) {
    // Example: 1500 ms gives 1 s plus 500000000 ns.
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest into `left`, so after EINTR the loop sleeps only what
    // remains; any other error ends the sleep.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

ControllerCommands::ControllerCommands(const HostSetting& setting, TrackState& track, ZARNITH::SyncBuffer& sync,
                                       ControllerTable& table)
    : track(track),
      sync(sync),
      table(table),
      trackEditor(track, sync, table),
      connectCommand(setting, track, sync, trackEditor),
      targetListCommand(setting.interfaceIndex) {}

void ControllerCommands::reply(ClientST& sender, const std::string& key, std::int64_t value) {
    SnedMessageFrames frame;
    frame.addHeader(key, value);
    table.sendTo(sender, frame);
}

void ControllerCommands::dataFrame(ClientST& sender, ORVEX::BufferCS_const payload) {
    // n: the bytes after the reserved byte (-1 for an empty payload).
    const std::int64_t n = static_cast<std::int64_t>(payload.size) - 1;
    LEVEL_DEBUG << "Rcv Data " << static_cast<long>(n);
    // Example: a 9-byte payload gives n = 8 and starts a new track; a 13-byte payload gives n = 12
    // and appends a 4-byte chunk. Shorter payloads, including an empty one (n = -1), change
    // nothing.
    if (n >= static_cast<std::int64_t>(FormatWordSize)) {
        const ZARNITH::FormatConfigure word(ZARNITH::readU64LE(payload.data + 1));
        if (n == static_cast<std::int64_t>(FormatWordSize)) {
            (void)trackEditor.newTrack(word);
        } else if (static_cast<std::uint64_t>(word) == static_cast<std::uint64_t>(track.currentFormat)) {
            (void)trackEditor.appendChunk(
                ORVEX::BufferCS_const(payload.data + 1 + FormatWordSize, payload.size - 1 - FormatWordSize));
        }
        // A chunk in another format than the track's is dropped.
    }
    // Every data frame is answered, even a dropped or refused one, so a controller can pair each
    // frame with a reply and see whether the count moved.
    reply(sender, "DataStack", trackEditor.stackPosition());
}

void ControllerCommands::tagFrame(ClientST& sender, ORVEX::BufferCS_const payload) {
    // A refused tag is answered too, with the count unchanged: a controller
    // waits for the reply of every tag.
    if (payload.size == 0) {
        LEVEL_WARNING << "Rcv Tag without reserved byte refused";
        reply(sender, "DataTag", trackEditor.stackPosition());
        return;
    }
    // Safe from underflow because the empty payload returned above.
    const std::uint64_t length = payload.size - 1;
    const char* text = reinterpret_cast<const char*>(payload.data + 1);
    // The memchr scans are bounded by `length`, so the name needs no terminator.
    if (length > TagNameLimit || std::memchr(text, '\r', length) != nullptr ||
        std::memchr(text, '\n', length) != nullptr) {
        // The name is sent back inside a text line: it must fit one and not end it.
        LEVEL_WARNING << "Rcv Tag refused, name length " << static_cast<unsigned long>(length);
        reply(sender, "DataTag", trackEditor.stackPosition());
        return;
    }
    std::int64_t position = 0;
    try {
        position = trackEditor.storeTag(std::string(text, length));
    } catch (const std::bad_alloc&) {
        // The tags are as they were.
        LEVEL_WARNING << "Rcv Tag refused: no memory, name length " << static_cast<unsigned long>(length);
        reply(sender, "DataTag", trackEditor.stackPosition());
        return;
    }
    // The position reply is queued before pushLastTag runs.
    reply(sender, "DataTag", position);
    trackEditor.pushLastTag();
}

void ControllerCommands::requestStatus(ClientST& sender) {
    // Set before the cut-off check, so a cut-off controller still counts as registered.
    sender.registered = true;
    // A controller cut off for not reading gets no answer built: the rest of
    // what it sent would otherwise cost a copy of every tag per request.
    if (ControllerTable::cutOff(sender)) return;
    // The reset line comes first, numbered 0; tags follow as index:position:name, with indices
    // starting at 1.
    SnedMessageFrames reset;
    reset.addHeader("Tag", "0:0:reset");
    table.sendTo(sender, reset);
    std::size_t index = 0;
    for (const TagST& tag : track.tags) {
        SnedMessageFrames line;
        line.addHeader("Tag", std::to_string(++index) + ":" + std::to_string(tag.pos) + ":" + tag.name);
        table.sendTo(sender, line);
    }
    SnedMessageFrames status;
    status.addHeader("Status", PlaybackStatus::of(sync).text());
    table.sendTo(sender, status);
}

bool ControllerCommands::requestTargetList(ClientST& sender) {
    if (ControllerTable::cutOff(sender)) return true;  // no list walked for an answer that cannot arrive
    SnedMessageFrames list;
    // A failed run makes textFrame return false, which drops the controller.
    if (!targetListCommand.run(list)) return false;
    // Sent also when it holds no line.
    table.sendTo(sender, list);
    return true;
}

bool ControllerCommands::connect(const std::string& value) {
    ConnectCommand::Target target;
    if (!ConnectCommand::parse(value, target)) {
        LEVEL_WARNING << "Connect value malformed";
        // A malformed value is only logged; the controller stays connected.
        return true;
    }
    return connectCommand.run(target) != ConnectCommand::Result::DropController;
}

void ControllerCommands::pause() {
    sync.Sync::stop();
    // Blocks the calling thread for the whole pause.
    sleepMilliseconds(PauseMilliseconds);
}

void ControllerCommands::seek(const std::string& value) {
    const SeekRequest request = SeekRequest::parse(value);
    switch (request.kind) {
    case SeekRequest::Kind::None: break;
    case SeekRequest::Kind::Front: sync.seek_front(); break;
    // End moves by the track's total count.
    case SeekRequest::Kind::End: sync.seek(static_cast<long>(track.totalCount)); break;
    case SeekRequest::Kind::Relative:
        if (request.seek) sync.seek(static_cast<long>(request.steps));
        break;
    case SeekRequest::Kind::Absolute:
        // Absolute rewinds to the front first, so the steps count from the start.
        sync.seek_front();
        if (request.seek) sync.seek(static_cast<long>(request.steps));
        break;
    }
    LEVEL_INFO << "SEEK:" << sync.getLastBufferCount();
    // Marks the seek time for a later resume; a Play clears it.
    track.resumePending = true;
    track.resumeTime = ORVEX::Clock::now();
}

bool ControllerCommands::textFrame(ClientST& sender, ORVEX::BufferCS_const payload) {
    // Pairs run in the order sent; a false result returns at once and skips the remaining pairs.
    const auto pairs = TolvenmarkControll::TextPairs::split(TolvenmarkControll::TextPairs::textOf(payload));
    for (const auto& [key, value] : pairs) {
        LEVEL_INFO << "GetMessage " << key << "=" << value;
        if (key == "Request") {
            if (value == "Status") {
                requestStatus(sender);
            } else if (value == "TargetList") {
                if (!requestTargetList(sender)) return false;
            }
        } else if (key == "Connect") {
            if (!connect(value)) return false;
        } else if (key == "Play") {
            sync.Sync::play();
            track.resumePending = false;
        } else if (key == "Pause") {
            pause();
        } else if (key == "Seek") {
            seek(value);
        }
    }
    return true;
}
