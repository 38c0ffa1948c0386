// Every text the updater shows or writes as a step, in one place.
#pragma once

namespace text {

constexpr const char* kCaption = "Update Tavrin V1.02 CompTime";
constexpr const char* kDeviceUpdate = "Device Update";
// Ends with a space, so it is a different string from kStepStartProgram; the two are not
// interchangeable byte for byte.
constexpr const char* kStartProgram = "Start Program ";
constexpr const char* kMcuProg = "Mcu Prog";
constexpr const char* kDspProg = "Dsp Prog";
constexpr const char* kSecurity = "Security";
constexpr const char* kDisconnect = "Disconnect";
// Spelled differently from kNoDevice and kept as a separate constant; changing one leaves the
// other as it is.
constexpr const char* kNoDevceLayout = "No Devce";
constexpr const char* kNoDevice = "No Device";
constexpr const char* kDetectUpdateHid = "Detect Update HID";
constexpr const char* kDetectRunHid = "Detect Run HID";
constexpr const char* kMenuMemory = "Memory";
constexpr const char* kMenuHidData = "HidData";
constexpr const char* kHidDataCaption = "Hid Data";
constexpr const char* kProgDataCaption = "Program Data";
constexpr const char* kMemoInitial = "Memo1";

// Step texts.
constexpr const char* kStepConnect = "Connect";
constexpr const char* kStepSyncPackage = "Sync Package";
constexpr const char* kStepFirmwareVersion = "Get Firmware Version";
constexpr const char* kStepDeviceId = "Get Device ID";
constexpr const char* kStepReadConfig = "Read Config";
constexpr const char* kStepSyncProgram = "Sync Program";
constexpr const char* kStepStartProgram = "Start Program";
// The trailing space is part of the text, as in kStepDspProgramming; trimming it changes the
// string that is shown or written.
constexpr const char* kStepMcuProgramming = "Mcu Programing ";
constexpr const char* kStepMcuReset = "MCU Reset";
// A printf-style format taking three unsigned values, each as eight upper-case hex digits with
// leading zeros: 0x1A2B, 0 and 0xFFFFFFFF give "Device ID : 00001A2B, 00000000, FFFFFFFF".
constexpr const char* kStepDeviceIdFormat = "Device ID : %08X, %08X, %08X";
constexpr const char* kStepParameterData = "Parameter Data";
constexpr const char* kStepDspProgram = "Dsp Program";
constexpr const char* kStepDspProgramming = "Dsp Progrmming ";

// Boxes.
constexpr const char* kProgramOk = " Program OK !! ";
// Ends with a colon and a space, so any text placed after it is set off from the label.
constexpr const char* kReadError = "READ ERROR: ";
constexpr const char* kChecksumError = "Check sum error!";
// The spaces and double exclamation marks are part of each short error text and are shown exactly
// as written.
constexpr const char* kIspStartError = "ISP Start Error !!";
constexpr const char* kIspSyncError = "ISP Sync Error !!";
constexpr const char* kEraseAllError = "Erase All Error !!";
constexpr const char* kGetIdError = "Get ID Error !!";
constexpr const char* kProgramStartError = "Program Start Error !!";
constexpr const char* kProgramDataError = "Program Data Error !!";

// Boxes for interruptions that would otherwise leave the user without a word.
constexpr const char* kImageIncomplete =
    "The MCU image built into this updater is incomplete, so nothing was programmed. "
    "Please use a correctly built updater.";
// Adjacent literals join at compile time into one string. The escaped quotes put quotation marks
// around Start Program, which is the text of kStartProgram without its trailing space.
constexpr const char* kUnpluggedDuringMcu =
    "The update was interrupted: the device was disconnected while its microcontroller was "
    "being programmed. Reconnect the device and press \"Start Program\" to update it again.";
constexpr const char* kUnpluggedDuringDsp =
    "The update was interrupted: the device was disconnected while its DSP program was being "
    "sent. Reconnect the device and press \"Start Program\" to update it again.";
constexpr const char* kBadParameters =
    "The update was stopped: the device sent an invalid parameter table, so its DSP program "
    "was not sent. Reconnect the device and press \"Start Program\" to try again.";

constexpr const char* kUnpluggedBeforeClosing =
    "The update was cut off before it finished: the device was disconnected after its DSP "
    "program was sent, before the update was closed. Reconnect the device and press \"Start "
    "Program\" to update it again.";
// Like the no-answer boxes below, this adds a second step for a repeat, disconnecting and
// reconnecting first. The unplug boxes instead ask for a reconnect straight away.
constexpr const char* kRestartedWithoutBootLoader =
    "The update was stopped: asked to restart in its update mode, the device came back running "
    "its firmware, so nothing was programmed. Press \"Start Program\" to try again; if this "
    "happens again, disconnect and reconnect the device first.";
// The only box that tells the user the device is still in its update mode, and so asks only for
// Start Program to be pressed again, with no reconnect.
constexpr const char* kFirmwareDidNotStart =
    "The update was stopped: the device's new firmware did not start, so its DSP program was "
    "not sent. The device is still in its update mode: press \"Start Program\" to program it "
    "again.";

// Boxes for waits that ran out.
constexpr const char* kNoAnswerToResetRequest =
    "The update was stopped: the device did not answer the request to restart in its update "
    "mode, so nothing was programmed. Press \"Start Program\" to try again; if this happens "
    "again, disconnect and reconnect the device first.";
constexpr const char* kBootLoaderDidNotAppear =
    "The update was stopped: the device did not come back in its update mode after it was asked "
    "to restart, so nothing was programmed. Reconnect the device and press \"Start Program\" "
    "to try again.";
constexpr const char* kNoAnswerDuringMcu =
    "The update was stopped: the device stopped answering while its microcontroller was being "
    "programmed. Press \"Start Program\" to update it again; if this happens again, disconnect "
    "and reconnect the device first.";
constexpr const char* kRunModeDidNotReturn =
    "The update was stopped: the device did not come back after its microcontroller was "
    "programmed. Reconnect the device and press \"Start Program\" to update it again.";
constexpr const char* kNoAnswerDuringParameters =
    "The update was stopped: the device stopped answering while its parameters were being read, "
    "so its DSP program was not sent. Press \"Start Program\" to update it again; if this "
    "happens again, disconnect and reconnect the device first.";
constexpr const char* kNoAnswerDuringDsp =
    "The update was stopped: the device stopped answering while its DSP program was being sent. "
    "Press \"Start Program\" to update it again; if this happens again, disconnect and "
    "reconnect the device first.";

// Step texts while a wait lasts; the seconds waited so far follow.
constexpr const char* kWaitingForReply = "Waiting for the device to answer";
constexpr const char* kWaitingForBootLoader = "Waiting for the device to restart in update mode";
constexpr const char* kWaitingForRunMode = "Waiting for the device to restart its firmware";

// Unlike the boxes above, it names neither a cause nor the phase that was reached.
constexpr const char* kUpdateIncomplete =
    "The update did not complete, so it was not reported as successful. Reconnect the device "
    "and press \"Start Program\" to update it again.";

}  // namespace text
