/*
 * Defines Session's destructor out of line and a Session whose three requests do nothing and never
 * call onReport, returned by MakeNoSession.
 */
#include "platform/desk/Desk.h"

namespace desk {

Session::~Session() = default;

namespace {

class NoSession final : public Session {
public:
    void holdAwake(const std::string&) override {}
    void releaseAwake() override {}
    void notify(const std::string&) override {}
};

}  // namespace

std::unique_ptr<Session> MakeNoSession() { return std::make_unique<NoSession>(); }

}  // namespace desk
