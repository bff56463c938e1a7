/*
 * Pins the text forms of a notice: the names of its codes, levels and sources, the JSON built from
 * them, and the filter that picks codes. Names are checked in both directions, so a renamed or
 * reordered enumerator shows up here.
 */
#include "notices/notice.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

namespace korvid::notices {
namespace {

TEST(Notice, StoredNamesFollowTheTitleTableOrder)
{
    std::vector<std::string_view> const codes = { "TranscriptionFailed", "PasteFailed", "PasteBlockedElevated",
        "NoMicrophone", "MicrophoneSilent", "MicPermissionDenied", "RecordingFailed", "ModelLoadFailed",
        "NoModelSelected", "PostProcessFailed", "FileTranscriptionFailed", "FilePostProcessFailed", "CommandFailed",
        "ShortcutTaken" };
    // The index is cast to a code, so the list must follow the enumerators' order: i = 3 has to
    // give NoMicrophone, and that name has to lead back to 3.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        EXPECT_EQ(stored_name(NoticeCode(i)), codes[i]);
        EXPECT_EQ(notice_code_from_name(codes[i]), NoticeCode(i));
    }
    EXPECT_EQ(stored_name(NoticeLevel::Error), "error");
    EXPECT_EQ(stored_name(NoticeLevel::Warning), "warning");
    EXPECT_LT(NoticeLevel::Error, NoticeLevel::Warning);
    EXPECT_EQ(notice_source_from_name("file"), NoticeSource::File);
    EXPECT_EQ(notice_source_from_name("shortcut"), NoticeSource::Shortcut);
    // Lookup is exact: an empty name, other casing, a trailing space and a mere part of a name are
    // all refused.
    for (auto const* unknown : { "", "modelloadfailed", "ModelLoadFailed ", "Model" })
        EXPECT_FALSE(notice_code_from_name(unknown)) << unknown;
    EXPECT_FALSE(notice_source_from_name("Model"));
}

TEST(Notice, JsonKeepsItsKeyOrderAndWritesAnAbsentDetailAsNull)
{
    EXPECT_EQ(json::dump(to_json({ NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt })),
        R"({"code":"PasteFailed","level":"error","source":"dictation","detail":null})");
    EXPECT_EQ(json::dump(to_json({ NoticeCode::FilePostProcessFailed, NoticeLevel::Warning, NoticeSource::File, "x" })),
        R"({"code":"FilePostProcessFailed","level":"warning","source":"file","detail":"x"})");
}

TEST(Notice, CodeFilterMatchesOneCodeOrAny)
{
    auto const one = NoticeCodeFilter::only(NoticeCode::TranscriptionFailed);
    EXPECT_TRUE(one.matches(NoticeCode::TranscriptionFailed));
    EXPECT_FALSE(one.matches(NoticeCode::CommandFailed));
    EXPECT_EQ(one.code(), NoticeCode::TranscriptionFailed);
    // The bound is inclusive, so the last code is tested too.
    for (std::size_t i = 0; i <= std::size_t(kLastNoticeCode); ++i)
        EXPECT_TRUE(NoticeCodeFilter::any().matches(NoticeCode(i)));
    EXPECT_EQ(NoticeCodeFilter::any().code(), std::nullopt);
}

}
}
