// Every text the updater shows, written out as the user reads it, blanks and spellings included
// (the device's own texts keep theirs: "Devce", "Programing", "Progrmming"). A text
// changed by accident fails its own row here; one changed on purpose is changed here too.
#include <gtest/gtest.h>

#include <string>

#include "app/Texts.h"

namespace {

// Each row pairs a constant's name with what it holds and the exact string the user must see. The
// name is used only to label the test; shown points at the constant itself, so the row always
// checks what the updater really uses.
struct TextRow {
    const char* name;
    const char* shown;
    const char* expected;
};

// gtest finds this printer by argument-dependent lookup in the row's namespace and uses it
// wherever it prints a parameter. Without it, gtest would print TextRow, which has no stream
// operator, as raw bytes. With it, a failure names the text, such as kCaption.
void PrintTo(const TextRow& row, std::ostream* out) { *out << row.name; }

// The fixture holds no state of its own; deriving from TestWithParam lets each row of kTexts run
// as a separate test, so one changed text fails alone.
class Texts : public testing::TestWithParam<TextRow> {};

// Wrapping shown in std::string makes EXPECT_EQ compare characters. Two const char* pointers would
// be compared by address, and would fail even when the text is identical. Blanks count: kProgramOk
// must keep both the leading and the trailing space of " Program OK !! ".
TEST_P(Texts, AreShownExactly) { EXPECT_EQ(std::string(GetParam().shown), GetParam().expected); }

// #name turns the identifier into the row's name, so a row's label always matches the constant it
// reads. A constant renamed or removed in Texts.h stops this file compiling rather than leaving a
// row that checks nothing.
#define TEXT(name, expected) \
    TextRow { #name, text::name, expected }

// The rows are listed in the order gtest will generate the tests. kStepDeviceIdFormat is compared
// as written, with its %08X specifiers unexpanded, because the row checks the format string
// itself, not a formatted result.
const TextRow kTexts[] = {
    TEXT(kCaption, "Update Tavrin V1.02 CompTime"),
    TEXT(kDeviceUpdate, "Device Update"),
    TEXT(kStartProgram, "Start Program "),
    TEXT(kMcuProg, "Mcu Prog"),
    TEXT(kDspProg, "Dsp Prog"),
    TEXT(kSecurity, "Security"),
    TEXT(kDisconnect, "Disconnect"),
    TEXT(kNoDevceLayout, "No Devce"),
    TEXT(kNoDevice, "No Device"),
    TEXT(kDetectUpdateHid, "Detect Update HID"),
    TEXT(kDetectRunHid, "Detect Run HID"),
    TEXT(kMenuMemory, "Memory"),
    TEXT(kMenuHidData, "HidData"),
    TEXT(kHidDataCaption, "Hid Data"),
    TEXT(kProgDataCaption, "Program Data"),
    TEXT(kMemoInitial, "Memo1"),
    TEXT(kStepConnect, "Connect"),
    TEXT(kStepSyncPackage, "Sync Package"),
    TEXT(kStepFirmwareVersion, "Get Firmware Version"),
    TEXT(kStepDeviceId, "Get Device ID"),
    TEXT(kStepReadConfig, "Read Config"),
    TEXT(kStepSyncProgram, "Sync Program"),
    TEXT(kStepStartProgram, "Start Program"),
    TEXT(kStepMcuProgramming, "Mcu Programing "),
    TEXT(kStepMcuReset, "MCU Reset"),
    TEXT(kStepDeviceIdFormat, "Device ID : %08X, %08X, %08X"),
    TEXT(kStepParameterData, "Parameter Data"),
    TEXT(kStepDspProgram, "Dsp Program"),
    TEXT(kStepDspProgramming, "Dsp Progrmming "),
    TEXT(kProgramOk, " Program OK !! "),
    TEXT(kReadError, "READ ERROR: "),
    TEXT(kChecksumError, "Check sum error!"),
    TEXT(kIspStartError, "ISP Start Error !!"),
    TEXT(kIspSyncError, "ISP Sync Error !!"),
    TEXT(kEraseAllError, "Erase All Error !!"),
    TEXT(kGetIdError, "Get ID Error !!"),
    TEXT(kProgramStartError, "Program Start Error !!"),
    TEXT(kProgramDataError, "Program Data Error !!"),
    TEXT(kImageIncomplete,
         "The MCU image built into this updater is incomplete, so nothing was programmed. Please "
         "use a correctly built updater."),
    TEXT(kUnpluggedDuringMcu,
         "The update was interrupted: the device was disconnected while its microcontroller was "
         "being programmed. Reconnect the device and press \"Start Program\" to update it again."),
    TEXT(kUnpluggedDuringDsp,
         "The update was interrupted: the device was disconnected while its DSP program was being "
         "sent. Reconnect the device and press \"Start Program\" to update it again."),
    TEXT(kBadParameters,
         "The update was stopped: the device sent an invalid parameter table, so its DSP program "
         "was not sent. Reconnect the device and press \"Start Program\" to try again."),
    TEXT(kUnpluggedBeforeClosing,
         "The update was cut off before it finished: the device was disconnected after its DSP "
         "program was sent, before the update was closed. Reconnect the device and press \"Start "
         "Program\" to update it again."),
    TEXT(kRestartedWithoutBootLoader,
         "The update was stopped: asked to restart in its update mode, the device came back "
         "running its firmware, so nothing was programmed. Press \"Start Program\" to try again; "
         "if this happens again, disconnect and reconnect the device first."),
    TEXT(kFirmwareDidNotStart,
         "The update was stopped: the device's new firmware did not start, so its DSP program was "
         "not sent. The device is still in its update mode: press \"Start Program\" to program it "
         "again."),
    TEXT(kNoAnswerToResetRequest,
         "The update was stopped: the device did not answer the request to restart in its update "
         "mode, so nothing was programmed. Press \"Start Program\" to try again; if this happens "
         "again, disconnect and reconnect the device first."),
    TEXT(kBootLoaderDidNotAppear,
         "The update was stopped: the device did not come back in its update mode after it was "
         "asked to restart, so nothing was programmed. Reconnect the device and press \"Start "
         "Program\" to try again."),
    TEXT(kNoAnswerDuringMcu,
         "The update was stopped: the device stopped answering while its microcontroller was being "
         "programmed. Press \"Start Program\" to update it again; if this happens again, "
         "disconnect and reconnect the device first."),
    TEXT(kRunModeDidNotReturn,
         "The update was stopped: the device did not come back after its microcontroller was "
         "programmed. Reconnect the device and press \"Start Program\" to update it again."),
    TEXT(kNoAnswerDuringParameters,
         "The update was stopped: the device stopped answering while its parameters were being "
         "read, so its DSP program was not sent. Press \"Start Program\" to update it again; if "
         "this happens again, disconnect and reconnect the device first."),
    TEXT(kNoAnswerDuringDsp,
         "The update was stopped: the device stopped answering while its DSP program was being "
         "sent. Press \"Start Program\" to update it again; if this happens again, disconnect and "
         "reconnect the device first."),
    TEXT(kWaitingForReply, "Waiting for the device to answer"),
    TEXT(kWaitingForBootLoader, "Waiting for the device to restart in update mode"),
    TEXT(kWaitingForRunMode, "Waiting for the device to restart its firmware"),
    TEXT(kUpdateIncomplete,
         "The update did not complete, so it was not reported as successful. Reconnect the device "
         "and press \"Start Program\" to update it again."),
};

#undef TEXT

// With the prefix Shown, each test is named Shown/Texts.AreShownExactly/<constant>, for example
// Shown/Texts.AreShownExactly/kStepConnect, so a single text can be filtered by its name.
INSTANTIATE_TEST_SUITE_P(Shown, Texts, testing::ValuesIn(kTexts),
                         [](const testing::TestParamInfo<TextRow>& info) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names and rejects duplicates. Stringized C++ identifiers meet the
                             // first rule, and each constant appears once, so every row keeps a
                             // distinct name.
                             return std::string(info.param.name);
                         });

}  // namespace
