// A scratch brusk_path with its own configuration file, for the list
// server's unit tests: the settings are read from it and the log goes there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "brusk/ini.h"
#include "brusk/list.h"
#include "brusk/log.h"
#include "common/lang.h"

class BruskDir : public ::testing::Test {
protected:
    std::string top;

    void SetUp() override {
        char tmpl[] = "/tmp/brusk_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        brusk::log_install();
        lang_set_style(LangStyle::list_server);
        lang_init();
        settings("");
    }
    void TearDown() override {
        brusk::list_free();
        brusk::ini_free();
        brusk::log_forget_path();
        std::filesystem::remove_all(top);
    }
    // settings - read a configuration of brusk_path and log_path under top,
    // then extra lines
    void settings(const std::string& extra) {
        write("varnok.conf", extra + "brusk_path " + top + "/\nlog_path " + top + "\n");
        brusk::ini_free();
        ASSERT_EQ(brusk::ini_read(top + "/varnok.conf"), 1);
        brusk::log_forget_path();
    }
    void write(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(top + "/" + name).parent_path());
        std::ofstream(top + "/" + name) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(top + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string logtext() { return read("brusk.log"); }
    void define(const std::string& text) {
        write("lists.dat", text);
        ASSERT_EQ(brusk::read_lists(top + "/lists.dat"), 1);
    }
};
