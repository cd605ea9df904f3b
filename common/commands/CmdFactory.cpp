/*
 * Builds the factory the service stub calls with each incoming command tag to get an empty command
 * of the matching class, bound to the processor that will handle it. The factory holds the
 * processor only weakly and locks it afresh for each tag, so a command made after the processor is
 * gone carries a null processor. Drop commands also receive the folder, asked for again on each
 * drop, and the admin test.
 */
#include "common/commands/CmdFactory.h"

#include "common/commands/Commands.h"
#include "common/commands/FileDrop.h"
#include "common/commands/TestCfg.h"
#include "foundation/log/Log.h"

#include <string>

namespace Ipc {

namespace {

// Any peer may send a tag at its own pace, one a connection: each tag is counted on its own.
KeyedLogRepeats& unknownTagLines()
{
    // Function-local static, built on the first call and then shared by every factory and
    // connection in the process.
    static KeyedLogRepeats lines("Ipc unknown command tags");
    return lines;
}

} // namespace

CmdFactory zuziCmdFactory(const std::shared_ptr<CmdProcessorZuziI>& processor, std::filesystem::path incomingDir)
{
    // The fixed folder is captured by value and returned unchanged for every drop; the admin test
    // is left empty.
    return zuziCmdFactory(processor, [incomingDir = std::move(incomingDir)] { return incomingDir; });
}

CmdFactory zuziCmdFactory(const std::shared_ptr<CmdProcessorZuziI>& processor, DropFolder dropFolder,
                          std::function<bool(const Peer&)> isAdmin)
{
    return [weak = std::weak_ptr<CmdProcessorZuziI>(processor), dropFolder = std::move(dropFolder),
            isAdmin = std::move(isAdmin)](std::uint8_t tag) -> std::shared_ptr<CmdI> {
        // Locked on every call rather than stored, and converted to the base processor type the
        // command constructors take; PingPong alone is made without it.
        const std::shared_ptr<CmdProcessorI> p = weak.lock();
        switch (tag) {
        case PingPong::TAG:
            return std::make_shared<PingPong>();
        case IsRunning::TAG:
            return std::make_shared<IsRunning>(p);
        case GetCfg::TAG:
            return std::make_shared<GetCfg>(p);
        case SaveCfg::TAG:
            return std::make_shared<SaveCfg>(p);
        case Resume::TAG:
            return std::make_shared<Resume>(p);
        case Pause::TAG:
            return std::make_shared<Pause>(p);
        case ServerRequest::TAG:
            return std::make_shared<ServerRequest>(p);
        case TestCfg::TAG:
            return std::make_shared<TestCfg>(p);
        case FileDrop::TAG:
            // The folder function is called here, once per drop, so a folder that changes between
            // drops applies from the next drop.
            return std::make_shared<FileDrop>(p, dropFolder(), isAdmin);
        case GetUploads::TAG:
            return std::make_shared<GetUploads>(p);
        case Retry::TAG:
            return std::make_shared<Retry>(p);
        default:
            // The repeat key is the tag's decimal text; the cast makes the uint8_t stream as a
            // number rather than as a character.
            unknownTagLines().line(LogPriority::Error, std::to_string(tag))
                << "Ipc attempt to generate command with unknown tag: " << static_cast<int>(tag);
            return nullptr;
        }
    };
}

} // namespace Ipc
