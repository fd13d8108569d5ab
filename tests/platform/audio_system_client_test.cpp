// The audio system client against real servers, each test on a connection of
// its own: where the server is looked for is given to it, not read from this
// process's environment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/server/server_audio_system.h"
#include "platform/server/server_connection.h"
#include "platform/server/server_stream.h"
#include "support/on_demand_location.h"
#include "support/processes_mentioning.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using testsupport::processesMentioning;
using testsupport::ScratchDir;
using testsupport::stopProcessesMentioning;
using testsupport::TestServer;

// Only the selector varies here: the scope is global and the element 0. A test that needs the
// output scope or another element writes the address out itself.
AudioObjectPropertyAddress global(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, 0};
}

// A client of its own, finding its server as the environment given would make it.
// A player's next request, answered with silence through its shared block; false once it has ended.
bool playSilence(platform::ServerStream& stream) {
  // This waits until the server asks for the next period. It comes back empty when the server has
  // ended the stream, and also after interrupt(), so false does not say which; endStatus() tells
  // them apart.
  const auto request = stream.nextShared();
  if (!request) return false;
  // The count is in samples, not frames: a request for 480 frames on a two-channel stream clears
  // 960 floats.
  std::fill_n(stream.slot(*request), std::size_t{request->frames} * stream.format().channels, 0.0F);
  // The slot has to be filled before this call, which hands the request's answer to the server.
  stream.publish(*request);
  return true;
}

struct Client {
  explicit Client(platform::ServerConnection::Where where)
      : connection(std::move(where)), system(connection) {}
  // The connection must stay declared before the system: members are built in this order, and the
  // system's constructor is given the connection. Destruction runs the other way, so the system
  // goes first.
  platform::ServerConnection connection;
  platform::ServerAudioSystem system;
};

// With a socket given, the client looks there and starts nothing. With nullopt for the socket and
// a runtime directory given, it uses the default location under that directory and starts
// TAVRIN_SERVER_BIN on demand.
platform::ServerConnection::Where at(std::optional<std::string> socketVariable,
                                     std::optional<std::string> runtimeDirectory = std::nullopt) {
  return {{std::move(socketVariable), std::move(runtimeDirectory), std::nullopt}, TAVRIN_SERVER_BIN};
}

// What the audio system looks like to a fresh client.
struct Report {
  // The status of the first call that failed, or 0 when both the size and the list were read.
  OSStatus status = 0;
  bool has = false;
  std::vector<std::string> uids;
};

// Takes the steps an ordinary caller takes: the size of the device list, the list, then one string
// call for each device. The statuses of the string calls are not kept.
Report report(platform::AudioSystem& system) {
  Report result;
  std::uint32_t size = 0;
  result.status =
      system.getPropertyDataSize(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), &size);
  // Object ids are 4 bytes each, so a size of 16 makes room for four devices.
  std::vector<AudioObjectID> ids(size / 4);
  if (result.status == 0) {
    // The list is read only after the size call succeeded, so a failure there is what the report
    // shows.
    result.status = system.getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0,
                                           nullptr, &size, ids.data());
    // The call writes back how many bytes it filled. Devices may have gone since the size was
    // asked, and without this the tail would hold ids of 0.
    ids.resize(size / 4);
  }
  // After a failure ids may still hold zeros, so an empty list is walked instead and uids stays
  // empty.
  for (const auto id : result.status == 0 ? ids : std::vector<AudioObjectID>{}) {
    std::optional<std::string> uid;
    system.getStringProperty(id, global(kAudioDevicePropertyDeviceUID), &uid);
    // A device without a UID shows up as "?" rather than being dropped, so the length still equals
    // the number of devices.
    result.uids.push_back(uid.value_or("?"));
  }
  // Asked whatever the status was: a client with no server must answer false here too.
  result.has = system.hasProperty(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices));
  return result;
}

// Compared as a whole vector, so the order in which the server lists its devices counts as well as
// the names.
const std::vector<std::string> kDefaultUids{"BuiltInSpeakerDevice", "BuiltInMicrophoneDevice",
                                            "USBHeadsetDevice", "HDMIDisplayDevice"};

TEST(AudioSystemClient, DeadSocketAnswersStopAndHasNothing) {
  ScratchDir dir;
  // The scratch directory is new, so nothing listens at this path and no file is there.
  Client client(at(dir.path() + "/none"));
  const Report seen = report(client.system);
  EXPECT_EQ(seen.status, kAudioHardwareNotRunningError);
  EXPECT_FALSE(seen.has);
  EXPECT_TRUE(seen.uids.empty());
  // Nothing was started at a location the variable names.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));

  // The helper reports it as an ordinary failed call.
  testsupport::RunOptions options;
  // The helper is pointed at the same dead path through its environment, where the client above
  // was given it directly.
  options.env = {{"TAVRIN_AUDIO_SERVER_SOCKET", dir.path() + "/none"}};
  const auto helper = testsupport::runProcess(TAVRIN_HELPER_BIN, {"list-devices"}, options);
  // A failed audio call exits with 4, unlike a parse error, which exits with 2. The error goes to
  // stderr as JSON and stdout stays empty, so a reader of the output never gets half an answer.
  EXPECT_EQ(helper.exitCode, 4);
  EXPECT_EQ(helper.out, "");
  EXPECT_EQ(json::parse(helper.err)["error"]["osstatus"], kAudioHardwareNotRunningError);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));
}

// A server closes a connection that holds nothing once it has been quiet for
// a while; the client's next call goes out on a new one, instead of failing
// on the one closed.
TEST(AudioSystemClient, AConnectionClosedForItsQuietIsReplacedBeforeTheNextCall) {
  // The server drops a quiet connection after 0.2 s. The sleep of 1 s below is five times that, so
  // the connection is closed well before the second report.
  const auto server = TestServer::launched({{"--client-idle", "0.2"}, {}});
  Client client(at(server->socketPath()));
  // The first report opens the connection that is to be closed; without it the second would simply
  // be a first connection.
  ASSERT_EQ(report(client.system).uids, kDefaultUids);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Report later = report(client.system);
  // The status is that of the very first call after the close, so one lost call would show here.
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.uids, kDefaultUids);
}

// The per-user default location under a runtime directory of the test's own.
using DefaultLocation = testsupport::OnDemandLocation;

// That the server holds none of its starter's descriptors shows in
// TheHelperOnAFreshMachine...: the helper's run would never end.
TEST_F(DefaultLocation, FirstCallStartsADetachedServerThatLaterClientsReuse) {
  // No socket is named, so the first call has to start the server at the default location.
  Client first(at(std::nullopt, runtime_));
  EXPECT_EQ(report(first.system).uids, kDefaultUids);

  // st_mode also carries the file type, so the mask 0777 leaves just the permission bits. Both the
  // directory and the socket must be closed to group and others.
  struct stat info {};
  ASSERT_EQ(::stat((runtime_ + "/tavrin-audio-server").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  const auto servers = processesMentioning(socket_);
  ASSERT_EQ(servers.size(), 1U);
  // The process that holds the lock must be the one found by its socket path, not a starter that
  // has stayed around.
  EXPECT_EQ(lockHolder(), *servers.begin());

  Client second(at(std::nullopt, runtime_));
  EXPECT_EQ(report(second.system).uids, kDefaultUids);
  // The sets hold process ids, so equality means the same server is still running: the second
  // client neither added one nor replaced it.
  EXPECT_EQ(processesMentioning(socket_), servers);
}

TEST_F(DefaultLocation, TheHelperOnAFreshMachineStartsTheServerAndListsTheDefaultDevices) {
  testsupport::RunOptions options;
  options.env = env();
  const auto result = testsupport::runProcess(TAVRIN_HELPER_BIN, {"list-devices"}, options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::vector<std::string> uids;
  for (const auto& device : json::parse(result.out)) uids.push_back(device["uid"]);
  EXPECT_EQ(uids, (std::vector<std::string>{"BuiltInSpeakerDevice", "BuiltInMicrophoneDevice",
                                            "USBHeadsetDevice", "HDMIDisplayDevice"}));
  // The helper has exited by now, so the server it started has outlived it.
  EXPECT_EQ(processesMentioning(socket_).size(), 1U);
}

TEST_F(DefaultLocation, AServerStartedOnDemandEndsOnceItsQuietPeriodPassesWithNoClient) {
  platform::ServerConnection::Where where = at(std::nullopt, runtime_);
  where.start.idleExit = std::chrono::seconds(1);
  // Held by pointer so that the test can close the connection midway while it goes on watching the
  // server.
  auto client = std::make_unique<Client>(where);
  EXPECT_EQ(report(client->system).uids, kDefaultUids);
  // The process id is taken while the client is connected; after the server has ended there would
  // be nothing to find.
  const auto servers = processesMentioning(socket_);
  ASSERT_EQ(servers.size(), 1U);
  // Three seconds is three times the idle period of one second, enough for a server that ignored
  // its client to have ended.
  EXPECT_FALSE(testsupport::waitForExit(*servers.begin(), 3)) << "a connected client keeps it";
  client.reset();
  EXPECT_TRUE(testsupport::waitForExit(*servers.begin(), 30));
  // A server that ends from idleness removes its socket file, so the path is free for the next
  // start.
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(DefaultLocation, HelpAndParseErrorsNeverReachForTheAudioSystem) {
  testsupport::RunOptions options;
  options.env = env();
  EXPECT_EQ(testsupport::runProcess(TAVRIN_HELPER_BIN, {"help"}, options).exitCode, 0);
  EXPECT_EQ(testsupport::runProcess(TAVRIN_HELPER_BIN, {"list-devices", "--bogus"}, options).exitCode, 2);
  // The directory is made on the way to starting a server, so its absence shows that neither run
  // got that far.
  EXPECT_FALSE(std::filesystem::exists(runtime_ + "/tavrin-audio-server"));
  // Searches for the runtime directory rather than the socket, which also catches a process that
  // names some other path below it.
  EXPECT_TRUE(processesMentioning(runtime_).empty());
}

TEST_F(DefaultLocation, RacingClientsStartExactlyOneServer) {
  // Sized before the threads start and never resized, so each thread can keep a reference to its
  // own element without a lock.
  std::vector<Report> reports(4);
  std::vector<std::thread> threads;
  for (auto& seen : reports) {
    threads.emplace_back([&] {
      // Each thread has its own connection and so makes its own attempt to start the server.
      Client client(at(std::nullopt, runtime_));
      seen = report(client.system);
    });
  }
  // The reports may be read only after the join, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& seen : reports) EXPECT_EQ(seen.uids, kDefaultUids);
  // Losers of the race exit by themselves; give them the time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends as soon as one process is left, or after ten seconds, when the check below reports how
  // many remain.
  while (processesMentioning(socket_).size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(processesMentioning(socket_).size(), 1U);
}

TEST_F(DefaultLocation, RefusesADirectoryThatIsNotARealOneOfOurs) {
  // The link leads to a real directory made by this same user, so it is the link itself that must
  // be refused, not the owner or a missing target.
  std::filesystem::create_directory(dir_.path() + "/elsewhere");
  std::filesystem::create_directory_symlink(dir_.path() + "/elsewhere", runtime_ + "/tavrin-audio-server");
  Client client(at(std::nullopt, runtime_));
  // Not a bare 'stop': the call says which directory keeps it from the audio system.
  try {
    // The refusal arrives as an exception, not as a status in the report, so the next line is
    // reached only if the directory was accepted.
    report(client.system);
    ADD_FAILURE() << "a call went on";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(
        std::string(error.what()).find(runtime_ + "/tavrin-audio-server is not a directory of this user"),
        std::string::npos)
        << error.what();
  }
  EXPECT_TRUE(processesMentioning(runtime_).empty());
}

// One connection to one private server for the suite, as a helper keeps one
// for its run. Its listeners stay with the main queue, so it lives until exit.
class SharedConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server comes first because the client needs its socket path.
    server_ = new TestServer();
    client_ = new Client(at(server_->socketPath()));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Looks the device up in the server's own state, not through the client under test. An unknown
  // uid gives 0.
  static AudioObjectID device(const std::string& uid) {
    const json state = server_->state();
    for (const auto& d : state["devices"]) {
      if (d["uid"] == uid) return d["id"];
    }
    return 0;
  }

  // Runs the main queue until done() or a generous deadline.
  static bool runMainQueueUntil(const std::function<bool()>& done) {
    // The queue runs in slices of 0.05 s, and done() is asked between them, for ten seconds at
    // most.
    const double deadline = platform::wallSeconds() + 10;
    while (!done() && platform::wallSeconds() < deadline) {
      platform::MainQueue::main().runUntil(platform::wallSeconds() + 0.05);
    }
    // Asked once more so that a condition met in the last slice still counts.
    return done();
  }

  // Static because the suite's set-up runs without a test object. What one test changes on the
  // server is there for the next: the first leaves the speakers at 96000.
  static TestServer* server_;
  static Client* client_;
};

TestServer* SharedConnection::server_ = nullptr;
Client* SharedConnection::client_ = nullptr;

TEST_F(SharedConnection, ReadsWritesAndReportsStatuses) {
  // This test expects the speakers' initial rate of 48000, so it has to run before any other test
  // that writes the rate.
  const AudioObjectID speakers = device("BuiltInSpeakerDevice");
  double rate = 0;
  std::uint32_t size = sizeof rate;
  ASSERT_EQ(client_->system.getPropertyData(speakers, global(kAudioDevicePropertyNominalSampleRate), 0,
                                            nullptr, &size, &rate),
            0);
  EXPECT_EQ(size, 8U);
  EXPECT_EQ(rate, 48000.0);

  const double wanted = 96000;
  EXPECT_EQ(
      client_->system.setPropertyData(speakers, global(kAudioDevicePropertyNominalSampleRate), 8, &wanted),
      0);
  // Read from the server's state to show that the write arrived; the speakers are the first device
  // in the list.
  EXPECT_EQ(server_->state()["devices"][0]["rate"], 96000.0);
  // The rate is a double, so a size of 4 is refused even though the value behind the pointer is
  // valid.
  EXPECT_EQ(
      client_->system.setPropertyData(speakers, global(kAudioDevicePropertyNominalSampleRate), 4, &wanted),
      kAudioHardwareBadPropertySizeError);
  // The property exists but cannot be written, which is a different answer from a bad size or an
  // unknown object.
  EXPECT_EQ(client_->system.setPropertyData(speakers, global(kAudioDevicePropertyDeviceIsAlive), 4, &wanted),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(client_->system.getPropertyData(999999, global(kAudioDevicePropertyNominalSampleRate), 0, nullptr,
                                            &size, &rate),
            kAudioHardwareBadObjectError);

  bool settable = false;
  EXPECT_EQ(client_->system.isPropertySettable(
                speakers, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 0}, &settable),
            0);
  EXPECT_TRUE(settable);
  // The mute sits on element 0 of the output scope, and there is none for channel 1.
  EXPECT_FALSE(
      client_->system.hasProperty(speakers, {kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput, 1}));

  // The PID qualifier reaches the server.
  server_->ctl({"add-process", "--pid", "4242"});
  // The PID travels as the qualifier, 4 bytes in, and the process object's id comes back as the
  // data. An unknown PID would leave 0.
  const std::int32_t pid = 4242;
  AudioObjectID process = 0;
  size = 4;
  ASSERT_EQ(client_->system.getPropertyData(kAudioObjectSystemObject,
                                            global(kAudioHardwarePropertyTranslatePIDToProcessObject), 4,
                                            &pid, &size, &process),
            0);
  EXPECT_NE(process, 0U);
}

TEST_F(SharedConnection, StringsTapsAndAggregatesRoundTrip) {
  server_->ctl({"add-process", "--pid", "5151"});
  const std::int32_t pid = 5151;
  AudioObjectID process = 0;
  std::uint32_t size = 4;
  client_->system.getPropertyData(kAudioObjectSystemObject,
                                  global(kAudioHardwarePropertyTranslatePIDToProcessObject), 4, &pid, &size,
                                  &process);

  hal::TapDescription description;
  description.name = "Client Tap";
  description.uuid = *hal::Uuid::parse("B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D");
  // The tap refers to the process by its object id, not by its PID, hence the translation above.
  description.processes = {process};
  description.muteBehavior = hal::TapMuteBehavior::mutedWhenTapped;
  AudioObjectID tap = 0;
  ASSERT_EQ(client_->system.createProcessTap(description, &tap), 0);
  std::optional<std::string> uid;
  ASSERT_EQ(client_->system.getStringProperty(tap, global(kAudioTapPropertyUID), &uid), 0);
  // The tap's UID is the UUID from the description, so a caller that chose the UUID knows the UID
  // beforehand.
  EXPECT_EQ(uid, "B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D");
  std::optional<hal::TapDescription> readBack;
  ASSERT_EQ(client_->system.getTapDescription(tap, &readBack), 0);
  // Compares the whole description, so a field lost in either direction on the wire shows here.
  EXPECT_EQ(readBack, description);

  AudioObjectID aggregate = 0;
  // The aggregate names its tap by UID, not by the object id that createProcessTap returned.
  ASSERT_EQ(client_->system.createAggregateDevice({{"name", "Mic"},
                                                   {"uid", "client.test.aggregate"},
                                                   {"private", 0},
                                                   {"taps", {{{"uid", *uid}, {"drift", 0}}}}},
                                                  &aggregate),
            0);
  EXPECT_NE(aggregate, 0U);
  EXPECT_EQ(client_->system.destroyAggregateDevice(aggregate), 0);
  // A second destroy must say that the object is gone instead of passing for a success. The tap is
  // destroyed last, once no aggregate names it.
  EXPECT_EQ(client_->system.destroyAggregateDevice(aggregate), kAudioHardwareBadObjectError);
  EXPECT_EQ(client_->system.destroyProcessTap(tap), 0);

  // Status 0 without a string is its own answer.
  server_->ctl({"fail", "--call", "get_string", "--no-string", "--times", "1"});
  uid.reset();  // as the seam's front hands it over
  // Success with no value has to stay distinct from both a failure and an empty string, so the
  // status and the optional are checked separately.
  EXPECT_EQ(
      client_->system.getStringProperty(device("HDMIDisplayDevice"), global(kAudioObjectPropertyName), &uid),
      0);
  EXPECT_FALSE(uid);
}

TEST_F(SharedConnection, ListenerBlocksRunOnTheMainQueueInOrder) {
  const AudioObjectID speakers = device("BuiltInSpeakerDevice");
  const AudioObjectID headset = device("USBHeadsetDevice");
  // Each block appends its own mark, so this vector records both how often the blocks ran and in
  // what order.
  std::vector<std::string> seen;
  ASSERT_EQ(client_->system.addPropertyListener(kAudioObjectSystemObject,
                                                global(kAudioHardwarePropertyDefaultOutputDevice),
                                                [&] { seen.push_back("dOut"); }),
            0);
  ASSERT_EQ(client_->system.addPropertyListener(speakers, global(kAudioDevicePropertyNominalSampleRate),
                                                [&] { seen.push_back("nsrt"); }),
            0);
  // A listener on an object that does not exist is refused at once, so its block never enters the
  // count below.
  EXPECT_EQ(client_->system.addPropertyListener(999999, global(kAudioDevicePropertyNominalSampleRate), [] {}),
            kAudioHardwareBadObjectError);

  // Our own calls: their notifications arrive while later calls wait.
  ASSERT_EQ(client_->system.setPropertyData(kAudioObjectSystemObject,
                                            global(kAudioHardwarePropertyDefaultOutputDevice), 4, &headset),
            0);
  // Differs from the 96000 left by the first test and from the initial 48000, so this write is a
  // real change either way.
  const double rate = 44100;
  ASSERT_EQ(
      client_->system.setPropertyData(speakers, global(kAudioDevicePropertyNominalSampleRate), 8, &rate), 0);
  ASSERT_EQ(client_->system.setPropertyData(kAudioObjectSystemObject,
                                            global(kAudioHardwarePropertyDefaultOutputDevice), 4, &speakers),
            0);
  EXPECT_TRUE(seen.empty()) << "blocks must wait for the main queue";
  ASSERT_TRUE(runMainQueueUntil([&] { return seen.size() >= 3; }));
  // Three changes, three marks: the default to the headset, the rate, the default back to the
  // speakers. The last write also restores the default for later tests.
  EXPECT_EQ(seen, (std::vector<std::string>{"dOut", "nsrt", "dOut"}));

  // Another process's change arrives on the socket by itself.
  server_->ctl({"notify", "--object", std::to_string(speakers), "--selector", "nsrt"});
  // The three earlier marks are still in the vector, so the fourth is the new one.
  ASSERT_TRUE(runMainQueueUntil([&] { return seen.size() >= 4; }));
  EXPECT_EQ(seen.back(), "nsrt");
}

TEST_F(SharedConnection, APlayingStreamMakesThisProcessAnAudioProcessThatOutlivesIt) {
  const std::int32_t pid = static_cast<std::int32_t>(::getpid());
  // Gives 0 when the server has no process object for this PID.
  const auto processOf = [&] {
    AudioObjectID process = 0;
    std::uint32_t size = 4;
    client_->system.getPropertyData(kAudioObjectSystemObject,
                                    global(kAudioHardwarePropertyTranslatePIDToProcessObject), 4, &pid, &size,
                                    &process);
    return process;
  };
  const auto flag = [&](AudioObjectID process, std::uint32_t selector) {
    // Starts at 99 so that a read that fails cannot pass for a flag of 0 or 1.
    std::uint32_t value = 99;
    std::uint32_t size = 4;
    client_->system.getPropertyData(process, global(selector), 0, nullptr, &size, &value);
    return value;
  };
  // Being connected is not enough to become an audio process. This holds only while no earlier
  // test of the suite has opened a stream from this process.
  EXPECT_EQ(processOf(), 0U);
  OSStatus status = -1;
  auto stream = platform::ServerStream::open(audio_server::StreamKind::play, 0, &status, client_->connection);
  ASSERT_TRUE(stream) << status;
  EXPECT_EQ(stream->format().channels, 2U);
  const std::uint32_t period = stream->format().periodFrames;
  // A period is a hundredth of a second: 441 frames at 44100, 480 at 48000.
  EXPECT_EQ(period, static_cast<std::uint32_t>(stream->format().sampleRate / 100));
  const AudioObjectID process = processOf();
  EXPECT_NE(process, 0U);
  EXPECT_EQ(flag(process, kAudioProcessPropertyIsRunningOutput), 1U);

  // The clock keeps asking through the shared block, one period at a time.
  ASSERT_TRUE(stream->shared());
  // Sequence numbers have to rise strictly from here, so the first must be at least 1. A gap would
  // pass, a repeat would not.
  std::uint32_t lastSeq = 0;
  for (int i = 0; i < 5; ++i) {
    const auto request = stream->nextShared();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->frames, period);
    EXPECT_GT(request->seq, lastSeq);
    lastSeq = request->seq;
    std::fill_n(stream->slot(*request), std::size_t{request->frames} * stream->format().channels, 0.0F);
    stream->publish(*request);
  }
  // Closing the stream does not wait for the server to notice, so the flag is polled below rather
  // than read once.
  stream.reset();
  const double deadline = platform::wallSeconds() + 10;
  while (flag(process, kAudioProcessPropertyIsRunningOutput) != 0 && platform::wallSeconds() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(flag(process, kAudioProcessPropertyIsRunningOutput), 0U);
  EXPECT_EQ(flag(process, kAudioProcessPropertyIsRunning), 0U);
  EXPECT_EQ(processOf(), process) << "this process still lives: a restart finds the same object";
  // Opens a second stream to show that the flag comes back on the same process object.
  stream = platform::ServerStream::open(audio_server::StreamKind::play, 0, &status, client_->connection);
  ASSERT_TRUE(stream);
  EXPECT_EQ(processOf(), process);
  EXPECT_EQ(flag(process, kAudioProcessPropertyIsRunningOutput), 1U);
  stream.reset();

  // No device has the id 4242. The open gives no stream, and the reason is in status.
  EXPECT_FALSE(
      platform::ServerStream::open(audio_server::StreamKind::record, 4242, &status, client_->connection));
  EXPECT_EQ(status, kAudioHardwareBadObjectError);
}

TEST_F(SharedConnection, AStreamLearnsWhyTheServerEndedIt) {
  // The change is a control command applied to the device while the stream runs, and the status is
  // what endStatus() must give afterwards.
  struct Case {
    const char* what;
    audio_server::StreamKind kind;
    std::vector<std::string> change;
    OSStatus status;
  };
  // A device that is removed or dies gives the bad device status; a new rate leaves the device in
  // place but ends the stream with the unsupported format status. Both directions are tried for a
  // rate change.
  const Case cases[] = {
      {"player, removed",
       audio_server::StreamKind::play,
       {"remove-device", "--uid", "Extra"},
       kAudioHardwareBadDeviceError},
      {"recorder, dead",
       audio_server::StreamKind::record,
       {"set-alive", "--uid", "Extra", "--alive", "0"},
       kAudioHardwareBadDeviceError},
      {"player, rate",
       audio_server::StreamKind::play,
       {"set-rate", "--uid", "Extra", "--rate", "22050"},
       kAudioFormatUnsupportedDataFormatError},
      {"recorder, rate",
       audio_server::StreamKind::record,
       {"set-rate", "--uid", "Extra", "--rate", "22050"},
       kAudioFormatUnsupportedDataFormatError},
  };
  for (const auto& c : cases) {
    // Every case gets a new device, since the change spoils it for the next one.
    const AudioObjectID extra = server_->ctl({"add-device", "--uid", "Extra"})["deviceID"];
    OSStatus status = -1;
    auto stream = platform::ServerStream::open(c.kind, extra, &status, client_->connection);
    ASSERT_TRUE(stream) << c.what << " " << status;
    const bool playing = c.kind == audio_server::StreamKind::play;
    // One full exchange before the change shows that the stream was running, so the end seen later
    // comes from the change.
    if (playing) {
      ASSERT_TRUE(playSilence(*stream));
    } else {
      ASSERT_TRUE(stream->nextAudio());
    }
    EXPECT_EQ(stream->endStatus(), 0);
    server_->ctl(c.change);
    // Whatever was on its way first, then the end.
    bool running = true;
    // Periods already under way may still succeed after the change. The bound of 1000 rounds turns
    // a stream that never ends into a failed check instead of a hang.
    for (int i = 0; i < 1000 && running; ++i) {
      if (playing) {
        running = playSilence(*stream);
      } else {
        running = stream->nextAudio().has_value();
      }
    }
    EXPECT_FALSE(running) << c.what;
    EXPECT_EQ(stream->endStatus(), c.status) << c.what;
    // Asking again after the end must fail at once rather than wait for a server that has nothing
    // more to send.
    EXPECT_FALSE(playing ? playSilence(*stream) : stream->nextAudio().has_value()) << "it stays ended";
    stream.reset();
    // In the first case the change itself has removed the device, so this command's outcome is
    // deliberately left unchecked.
    server_->ctlRaw({"remove-device", "--uid", "Extra"});
  }
}

TEST_F(SharedConnection, InterruptWakesAThreadWaitingOnAStream) {
  // Both kinds are tried because they wait in different calls: a player in nextShared(), a
  // recorder in nextAudio().
  for (const auto kind : {audio_server::StreamKind::play, audio_server::StreamKind::record}) {
    OSStatus status = -1;
    auto stream = platform::ServerStream::open(
        kind, kind == audio_server::StreamKind::play ? 0 : device("BuiltInSpeakerDevice"), &status,
        client_->connection);
    ASSERT_TRUE(stream) << status;
    // A server that has stopped answering: the reader blocks once it has taken what came.
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    // Lets the server run again however the scope is left, so a failed check does not leave it
    // stopped for the rest of the suite. It is declared after the stream and so acts before the
    // stream is destroyed.
    struct Resume {
      ~Resume() { ::kill(server_->pid(), SIGCONT); }
    } resume;
    // Written by the reader and polled by this thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread reader([&] {
      if (kind == audio_server::StreamKind::play) {
        while (playSilence(*stream)) {
        }
      } else {
        while (stream->nextAudio()) {
        }
      }
      done = true;
    });
    // Gives the reader time to use up what had already arrived and then block.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "the reader waits for the server";
    stream->interrupt();
    const double deadline = platform::wallSeconds() + 5;
    // Bounded at five seconds, so a reader that was not woken is reported before join() waits for
    // it.
    while (!done && platform::wallSeconds() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(done) << "interrupt() woke the reader";
    // The stream is still used by the reader until here, so it must not be destroyed before the
    // join.
    reader.join();
    EXPECT_EQ(stream->endStatus(), 0) << "interrupted, not ended by the server";
  }
}

}  // namespace
