// Debug-log files and feature-usage tracking.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "records/kqlstatus.h"
#include "side/kqldebuglog.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

class DebugLogs : public StoreTest {
protected:
    uint32_t debugEvent(const std::string &id, uint16_t category = 4, uint16_t severity = 3)
    {
        Bytes record = eventRecord(7, id, "debug text", category, severity);
        return SerializeDebugLogs(reinterpret_cast<KQLogEventHeader *>(record.data()), "do this",
                                  "what happened");
    }
    Json::Value document(const std::string &number)
    {
        std::ifstream in(archivePath("debuglog-" + number + ".json"));
        Json::Value root;
        Json::CharReaderBuilder reader;
        std::string errors;
        Json::parseFromStream(reader, in, &root, &errors);
        return root;
    }
    void fill(const std::string &number)
    {
        Json::Value root(Json::objectValue);
        Json::Value messages(Json::arrayValue);
        Json::Value big(Json::objectValue);
        big["ID"] = "OLD" + number;
        big["Message"] = std::string(270000, 'x');
        messages.append(big);
        root["Messages"] = messages;
        std::ostringstream text;
        text << root;
        writeText(archivePath("debuglog-" + number + ".json"), text.str());
    }
};

}  // namespace

TEST_F(DebugLogs, TheFirstEventStartsTheFirstFile)
{
    ASSERT_EQ(debugEvent("DBG001"), 0u);
    Json::Value root = document("1");
    ASSERT_EQ(root["Messages"].size(), 1u);
    const Json::Value &m = root["Messages"][0];
    EXPECT_EQ(m["ID"].asString(), "DBG001");
    EXPECT_EQ(m["Message"].asString(), "debug text");
    EXPECT_EQ(m["PreviousSequence"].asUInt(), 7u);
    EXPECT_EQ(m["Resolution"].asString(), "do this");
    EXPECT_EQ(m["Detailed Description"].asString(), "what happened");
    EXPECT_EQ(m["Category"].asString(), "Audit");
    EXPECT_EQ(m["Severity"].asString(), "Informational");
    EXPECT_FALSE(fileExists(archivePath("debuglog-2.json")));

    ASSERT_EQ(debugEvent("DBG002", 0, 0), 0u);
    root = document("1");
    ASSERT_EQ(root["Messages"].size(), 2u);
    EXPECT_EQ(root["Messages"][1]["Category"].asString(), "0");
    EXPECT_EQ(root["Messages"][1]["Severity"].asString(), "0");
}

TEST_F(DebugLogs, FullFilesRotate)
{
    fill("1");
    const Bytes first = readFile(archivePath("debuglog-1.json"));
    ASSERT_EQ(debugEvent("DBG003"), 0u);
    EXPECT_EQ(readFile(archivePath("debuglog-1.json")), first) << "the full file is left as it is";
    ASSERT_EQ(document("2")["Messages"].size(), 1u);

    fill("2");
    ASSERT_EQ(debugEvent("DBG004"), 0u);
    EXPECT_EQ(document("1")["Messages"][0]["ID"].asString(), "OLD2") << "the newer file became the older";
    ASSERT_EQ(document("2")["Messages"].size(), 1u);
    EXPECT_EQ(document("2")["Messages"][0]["ID"].asString(), "DBG004");
}

TEST_F(DebugLogs, AnEventWithoutMessageWritesNothing)
{
    Bytes record = eventRecord(1, "DBG005");
    KQLRecSetTlvCount(record.data(), 0);
    KQLRecSetSize(record.data(), KQL_HDR_LEN);
    EXPECT_EQ(SerializeDebugLogs(reinterpret_cast<KQLogEventHeader *>(record.data()), "", ""),
              KQL_STATUS_FAILURE);
    EXPECT_FALSE(fileExists(archivePath("debuglog-1.json")));
    EXPECT_EQ(SerializeDebugLogs(nullptr, "", ""), KQL_STATUS_FAILURE);
    EXPECT_TRUE(logContains("wrong inputs to append to debug log"));
}

TEST_F(DebugLogs, FeatureUsageGoesToTheCollectionFile)
{
    Bytes plain = eventRecord(0, "MUT001", "m");
    SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    Bytes text = readFile(resolve("/tmp/mut/MUT.DAT"));
    EXPECT_EQ(std::string(text.begin(), text.end()), "MUT001|\n");

    // The collector starts once the file is large, checked every 5002nd event.
    const std::string marker = root().path() + "/collected";
    writeText(resolve("/usr/bin/aggregateMUT"), "#!/bin/sh\necho \"$1\" > " + marker + "\n");
    ::chmod(resolve("/usr/bin/aggregateMUT").c_str(), 0755);
    for (int i = 0; i < 5002; i++)
        SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    EXPECT_FALSE(fileExists(marker)) << "not while the file is small";
    writeFile(resolve("/tmp/mut/MUT.DAT"), Bytes(2097153, 'x'));
    for (int i = 0; i < 5002; i++)
        SendEventToFeatureTracker(reinterpret_cast<KQLogEventHeader *>(plain.data()), "MUT001");
    bool started = false;
    for (int i = 0; i < 200 && !started; i++) {
        started = fileExists(marker);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(TrackFeatureUsage(nullptr, "menu"), 0u);
}
