// `initialize_input_injection` on a private X server: the state that text output shares is
// created once, through XTest, and a failed start leaves it absent.

#include "command_fixture.hpp"

#include "clipboard/input.hpp"
#include "platform/input/input_simulator.hpp"
#include "support/x_server.hpp"

#include <atomic>

namespace korvid::commands::testing {
namespace {

class InputInjection : public CommandFixture {
protected:
    void SetUp() override
    {
        auto server = korvid::testing::XServer::start();
        ASSERT_TRUE(server) << server.error().message();
        x = std::move(server).value();
        CommandFixture::SetUp();
    }
    // The simulator's connection goes before its server.
    void TearDown() override
    {
        dispatcher.reset();
        input.reset();
    }

    CommandServices services() override
    {
        auto s = CommandFixture::services();
        s.input = input;
        s.open_input_simulator = [this]() -> Result<std::unique_ptr<platform::input::InputSimulator>> {
            ++opened_simulators;
            if (refuse)
                return Error("no access to the keyboard");
            return platform::input::open_xtest_simulator(x->display());
        };
        return s;
    }

    std::unique_ptr<korvid::testing::XServer> x;
    std::shared_ptr<clipboard::input::InputSimulationState> input = std::make_shared<clipboard::input::InputSimulationState>();
    std::atomic<int> opened_simulators { 0 };
    bool refuse { false };
};

TEST_F(InputInjection, CreatesTheSharedStateOnce)
{
    refuse = true;
    EXPECT_EQ(refusal("initialize_input_injection"), "no access to the keyboard");
    EXPECT_EQ(input->lock().error().message(), clipboard::input::kNotInitialised);

    refuse = false;
    ASSERT_TRUE(call("initialize_input_injection"));
    ASSERT_TRUE(call("initialize_input_injection"));
    EXPECT_EQ(opened_simulators.load(), 2);
    // Text output finds the simulator in the state it shares with the command.
    auto locked = input->lock();
    ASSERT_TRUE(locked) << locked.error().message();
    EXPECT_TRUE((*locked)->key(0xffe1 /* Shift_L */, platform::input::KeyDirection::Click));
}

}
}
