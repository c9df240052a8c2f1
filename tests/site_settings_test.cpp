// The settings a long-running worker keeps: read once, read again exactly
// when a file changed, appeared or disappeared, never through a link or a FIFO.
#include "counter/settings/site_settings.h"

#include "platform/clock.h"
#include "tests/support/process.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SiteSettings : public ::testing::Test {
protected:
    temp_dir dir;
    std::string main_path = dir.file("pembrix.INI");
    std::string page_path = dir.file("mypINI");

    void write(const std::string& path, const std::string& text) { write_file_bytes(path, text); }
    // A time at which every file written so far is settled.
    static uint32_t later() { return clock_seconds() + 10; }
};

} // namespace

TEST_F(SiteSettings, MissingOrUnreadableMainSettings)
{
    site_settings missing(main_path);
    EXPECT_EQ(missing.main(later()), nullptr);
    std::filesystem::create_directory(main_path);
    site_settings directory(main_path);
    EXPECT_EQ(directory.main(later()), nullptr);
    site_settings empty_path("");
    EXPECT_EQ(empty_path.main(later()), nullptr);
}

TEST_F(SiteSettings, MainEditsCountFromTheNextCall)
{
    write(main_path, "header=One\ncou1=Today 86400 5 000000 800000\n");
    site_settings settings(main_path);
    const main_settings* first = settings.main(later());
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->badge.header, "One");
    EXPECT_EQ(first->badge.lines[0].window, 86400);
    EXPECT_EQ(settings.files_opened(), 1u);
    ASSERT_NE(settings.main(later()), nullptr);
    EXPECT_EQ(settings.files_opened(), 1u) << "an unchanged file is not read again";

    write(main_path, "header=Two, longer\ncou1=Today 3600 5 000000 800000\n");
    const main_settings* second = settings.main(later());
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->badge.header, "Two, longer");
    EXPECT_EQ(second->badge.lines[0].window, 3600);

    std::filesystem::remove(main_path);
    EXPECT_EQ(settings.main(later()), nullptr);
    write(main_path, "header=Back\n");
    ASSERT_NE(settings.main(later()), nullptr);
    EXPECT_STREQ(settings.main(later())->badge.header, "Back");
}

TEST_F(SiteSettings, MainSettingsThroughALinkFollowTheTarget)
{
    const std::string target = dir.file("elsewhere.INI");
    write(target, "header=Linked\n");
    ASSERT_EQ(symlink(target.c_str(), main_path.c_str()), 0);
    site_settings settings(main_path);
    ASSERT_NE(settings.main(later()), nullptr);
    EXPECT_STREQ(settings.main(later())->badge.header, "Linked");
    write(target, "header=Edited target\n");
    EXPECT_STREQ(settings.main(later())->badge.header, "Edited target");
}

TEST_F(SiteSettings, PageSettingsLayerOverTheMainOnesAndFollowEdits)
{
    write(main_path, "header=Main\nbgcolor=102030\nborder=yes\n");
    site_settings settings(main_path);
    ASSERT_NE(settings.main(later()), nullptr);

    const badge_description* none = settings.page_badge(page_path.c_str(), later());
    EXPECT_STREQ(none->header, "Main");
    EXPECT_TRUE(none->border);

    write(page_path, "header=Page\r\nborder=no\r\ndatpath=/elsewhere/\r\n");
    const badge_description* own = settings.page_badge(page_path.c_str(), later());
    EXPECT_STREQ(own->header, "Page");
    EXPECT_FALSE(own->border);
    EXPECT_EQ(own->background.red, 0x10);
    EXPECT_STREQ(settings.main(later())->texts.datpath, "\\") << "a page file never moves the hit logs";

    write(page_path, "header=Page edited\r\n");
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Page edited");
    std::filesystem::remove(page_path);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main");

    // An edit of the main file reaches pages with settings of their own.
    write(page_path, "border=no\r\n");
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main");
    write(main_path, "header=Main edited\n");
    ASSERT_NE(settings.main(later()), nullptr);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main edited");
}

TEST_F(SiteSettings, PageSettingsOnlyFromOrdinaryFiles)
{
    write(main_path, "header=Main\n");
    const std::string outside = dir.file("outside.INI");
    write(outside, "header=Defaced\r\n");
    site_settings settings(main_path);
    ASSERT_NE(settings.main(later()), nullptr);

    ASSERT_EQ(symlink(outside.c_str(), page_path.c_str()), 0);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main");
    std::filesystem::remove(page_path);

    ASSERT_EQ(mkfifo(page_path.c_str(), 0600), 0);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main") << "and no waiting for a writer";
    std::filesystem::remove(page_path);

    std::filesystem::create_directory(page_path);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Main");
}

TEST_F(SiteSettings, RemembersABoundedNumberOfPages)
{
    write(main_path, "header=Main\n");
    site_settings settings(main_path);
    ASSERT_NE(settings.main(later()), nullptr);
    write(page_path, "header=Page\r\n");
    for (size_t i = 0; i < site_settings::page_cache_capacity + 100; ++i)
        settings.page_badge(dir.file("p" + std::to_string(i) + "INI").c_str(), later());
    EXPECT_LE(settings.remembered_pages(), site_settings::page_cache_capacity);
    EXPECT_STREQ(settings.page_badge(page_path.c_str(), later())->header, "Page");
}

// File times advance in ticks: an edit of the same size right after a read
// can leave the status as it was, so a state is trusted only once its times
// lie more than a whole second before the time it was read at.
TEST(FileState, SettledOnlyWellAfterItsLastChange)
{
    struct row {
        int64_t modified_s, changed_s;
        uint32_t now;
        bool settled;
    };
    const row rows[] = {
        {100, 100, 100, false}, {100, 100, 101, false}, {100, 100, 102, true},
        {100, 105, 106, false}, {105, 100, 107, true},  {100, 100, 99, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.modified_s) + "/" + std::to_string(r.changed_s) + " at " +
                     std::to_string(r.now));
        file_state state;
        state.present = true;
        state.modified_ns = r.modified_s * 1000000000 + 999999999;
        state.changed_ns = r.changed_s * 1000000000;
        EXPECT_EQ(file_state_settled(state, r.now), r.settled);
    }
}

// Read at the second it was written, a file is read again at the next use,
// even though its status has not changed.
TEST_F(SiteSettings, UnsettledFileIsReadAgain)
{
    write(main_path, "header=First\n");
    struct stat status {};
    ASSERT_EQ(stat(main_path.c_str(), &status), 0);
    const auto written = static_cast<uint32_t>(status.st_mtim.tv_sec);
    site_settings settings(main_path);
    const main_settings* first = settings.main(written);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(settings.files_opened(), 1u);
    ASSERT_NE(settings.main(written + 5), nullptr);
    EXPECT_EQ(settings.files_opened(), 2u);
    // Read well after its change: the next use keeps what it has.
    ASSERT_NE(settings.main(written + 6), nullptr);
    EXPECT_EQ(settings.files_opened(), 2u);
}
