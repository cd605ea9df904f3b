/*
 * Runs a configuration test as a command whose answer is a stream of text lines. On the service,
 * sendNextLine takes lines from the queue and sends each as a frame. Whenever the queue is empty
 * it runs the runner's next step, either inline or through the executor, posting back to the
 * socket's strand. It stops after sending the empty line that endStream queues. On the client,
 * readNextLine reads frames into the same queue and hands the processor a copy for each line,
 * which the processor drains with getRespLine. Copies share the queue by pointer, and its mutex
 * guards it because steps and the processor may touch it off the connection's thread.
 */
#include "common/commands/TestCfg.h"

#include "foundation/log/Log.h"
#include "foundation/platform/Text.h"

#include <boost/asio/post.hpp>

namespace Ipc {

// Each command built here gets a queue of its own; only the copy constructor shares one.
TestCfg::TestCfg(const ProcessorPtr& p) : SettingsReqCmd(TAG, p), m_msgs(std::make_shared<SharedRespMsgs>()) {}

TestCfg::TestCfg(const ProcessorPtr& p, const Settings& s, TestReach reach)
    : SettingsReqCmd(TAG, p, s), m_reach(reach), m_msgs(std::make_shared<SharedRespMsgs>())
{
}

TestCfg::TestCfg(const TestCfg& o)
    : SettingsReqCmd(o), m_reach(o.m_reach), m_runner(o.m_runner), m_executor(o.m_executor), m_msgs(o.m_msgs),
      m_ended(o.m_ended)
{
}

json::Object TestCfg::serializeReq()
{
    json::Object o = SettingsReqCmd::serializeReq();
    // Only departures from the full test are written, so a request without these flags runs the
    // full test.
    if (!m_reach.makeFolders)
        o.set(FIELD_KEEP_FOLDERS, true);
    if (!m_reach.sendMail)
        o.set(FIELD_NO_MAIL, true);
    return o;
}

void TestCfg::deserializeReq(const json::Object& o)
{
    // A copy, so that the two flags can be erased before the base class reads the rest as
    // settings.
    json::Object settings = o;
    m_reach.makeFolders = !settings.get(FIELD_KEEP_FOLDERS).isTrue();
    m_reach.sendMail = !settings.get(FIELD_NO_MAIL).isTrue();
    settings.erase(FIELD_KEEP_FOLDERS);
    settings.erase(FIELD_NO_MAIL);
    SettingsReqCmd::deserializeReq(settings);
}

void TestCfg::addRespLine(const std::string& text)
{
    std::lock_guard lock(m_msgs->mutex);
    // An empty line would mark the end of the stream, so it becomes one blank. Longer text is cut
    // to MAX_LINE_SZ on a UTF-8 boundary.
    m_msgs->lines.push_back(text.empty() ? std::string(" ") : cutUtf8(text, MAX_LINE_SZ));
}

bool TestCfg::getRespLine(std::string& line)
{
    std::lock_guard lock(m_msgs->mutex);
    // The end marker is never popped here, so every later call keeps returning false.
    if (m_msgs->lines.empty() || m_msgs->lines.front().empty())
        return false;
    line = std::move(m_msgs->lines.front());
    m_msgs->lines.pop_front();
    return true;
}

void TestCfg::sendResp() { sendNextLine(); }

bool TestCfg::runStep()
{
    try {
        return m_runner && m_runner->runNextStep(*this);
    } catch (const std::exception& e) {
        // The stream still ends properly: the client is not left waiting for its time-out.
        Log::line(LogPriority::Error) << "Ipc " << name() << " test step failed. " << e.what();
    }
    return false;
}

void TestCfg::endStream()
{
    // Set before the marker is queued, so that sendNextLine, finding the queue empty, returns
    // instead of running more steps.
    m_ended = true;
    std::lock_guard lock(m_msgs->mutex);
    m_msgs->lines.emplace_back();
}

void TestCfg::sendNextLine()
{
    std::string line;
    // Runs steps inline until one adds a line or the stream ends; a step that adds no line simply
    // leads to the next step.
    for (;;) {
        {
            std::lock_guard lock(m_msgs->mutex);
            if (!m_msgs->lines.empty()) {
                line = std::move(m_msgs->lines.front());
                m_msgs->lines.pop_front();
                break;
            }
        }
        if (m_ended)
            return;
        if (m_executor && m_runner) {
            // The step runs elsewhere; its lines are sent from the connection's strand again.
            auto self = selfTest();
            m_executor([self, socket = pSocket()] {
                const bool more = self->runStep();
                boost::asio::post(socket->strand(), [self, more] {
                    if (!more)
                        self->endStream();
                    self->sendNextLine();
                });
            });
            // The posted callback calls sendNextLine again, which checks the queue afresh.
            return;
        }
        if (!runStep())
            endStream();
    }
    auto self = selfTest();
    // The empty line is sent as the frame of length 0. After it the response is complete, not
    // followed by another line.
    const bool last = line.empty();
    sendText(line, [self, last] {
        if (last)
            self->sendRespDone();
        else
            self->sendNextLine();
    });
}

void TestCfg::readResp() { readNextLine(); }

void TestCfg::readNextLine()
{
    CmdBrokerI* b = brokerOrReport();
    if (b == nullptr)
        return;
    auto self = selfTest();
    b->readRaw(self, m_lenBytes.data(), m_lenBytes.size(), [self] {
        // A length of 0 ends the stream: the end marker is queued so that getRespLine stops, and
        // the response read completes.
        const std::uint64_t n = Wire::decodeLen(self->m_lenBytes);
        if (n == 0) {
            {
                std::lock_guard lock(self->m_msgs->mutex);
                self->m_msgs->lines.emplace_back();
            }
            self->readRespDone();
            return;
        }
        // Refused before its text is read, since the service never sends a line longer than
        // MAX_LINE_SZ.
        if (n > MAX_LINE_SZ) {
            self->onTransferError("Invalid test line size " + std::to_string(n));
            return;
        }
        self->readText(n, [self] {
            {
                std::lock_guard lock(self->m_msgs->mutex);
                self->m_msgs->lines.push_back(self->takeText());
            }
            // Each line reaches the processor at once, through a copy sharing the lines.
            if (const auto p = self->processor()) {
                // Built with new because the copy constructor is private and std::make_shared
                // cannot reach it.
                const std::shared_ptr<TestCfg> copy(new TestCfg(*self));
                copy->uninitTransfer(); // a notice of lines, not a transfer of its own
                p->cmdReady(copy);
            }
            self->readNextLine();
        });
    });
}

} // namespace Ipc
