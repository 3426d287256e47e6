// Writes a small sample mail system into a folder, for `make demo`:
// a tosser configuration, two Squish echo areas (one with old messages that
// packing drops), a *.MSG area, a netmail folder and a toss list; and in its
// subfolder fidoconfig/ a second system, of a tosser with a text
// configuration.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/le.h"
#include "support/config_builder.h"
#include "support/files.h"
#include "support/squish_builder.h"

namespace {

uint32_t DaysAgo(int days) {
  time_t t = time(nullptr) - time_t(days) * 86400;
  struct tm local;
  localtime_r(&t, &local);
  return MakeStamp(local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
}

// One *.MSG file: the 190-byte stored-message header, then kludges and text.
void WriteMsgFile(const std::string& path, const std::string& from, const std::string& to,
                  const std::string& subj, const std::string& kludges) {
  std::vector<uint8_t> bytes(190, 0);
  memcpy(&bytes[0], from.data(), from.size());
  memcpy(&bytes[36], to.data(), to.size());
  memcpy(&bytes[72], subj.data(), subj.size());
  memcpy(&bytes[144], "16 Dec 26  12:00:00", 19);
  std::string body;
  for (char c : kludges) body += c == '\001' && !body.empty() ? std::string("\r\001") : std::string(1, c);
  body += "\rHello from the demo.\r";
  bytes.insert(bytes.end(), body.begin(), body.end());
  bytes.push_back(0);
  WriteBytes(path, bytes);
}

void MakeEcho(const std::string& base, int count, int old_count, uint16_t keep_days) {
  SquishBuilder b;
  b.base.keep_days = keep_days;
  for (int i = 0; i < count; ++i) {
    TestMessage m;
    m.to = i % 3 == 0 ? "All" : "Sysop";
    m.subj = "Topic " + std::to_string(i / 3);
    m.date_written = m.date_arrived = DaysAgo(i < old_count ? 400 : 2);
    std::string id = "2:5020/1 " + std::to_string(1000 + i);
    std::string reply = i % 3 != 0 ? "2:5020/1 " + std::to_string(1000 + i - i % 3) : "";
    m.control = Kludges(id, reply);
    m.text = "Message " + std::to_string(i) + " of the demo area.\r";
    b.Add(m);
  }
  b.Write(base, ".sqd", ".sqi");
}

// The system of a tosser with a text configuration: the main file sets a
// variable and includes the area list. Its echo base sets no maximum age
// (keep_days 0); the purge age of 60 days comes from the configuration.
void MakeFidoconfigSystem(const std::string& root) {
  const std::string fido = root + "/fidoconfig";
  for (const char* sub : {"", "/echo", "/local", "/netmail"}) mkdir((fido + sub).c_str(), 0755);
  WriteText(fido + "/config",
            "# Main configuration file of the tosser\n"
            "Address 2:5020/1\n"
            "Sysop Demo Sysop\n"
            "set FIDO=" + fido + "\n"
            "Inbound [FIDO]/in\n"
            "include [FIDO]/areas\n");
  WriteText(fido + "/areas",
            "NetmailArea NETMAIL   [FIDO]/netmail -b Msg\n"
            "EchoAreaDefaults -b Squish -p 60 -dupeCheck move\n"
            "EchoArea RU.LINUX     [FIDO]/echo/ru.linux 2:5020/2 2:5020/3\n"
            "EchoArea FIDO.TALK    [FIDO]/echo/fido.talk -p 0   # kept for ever\n"
            "LocalArea SYSOP.NOTES [FIDO]/local -b Msg\n"
            "BadArea BADMAIL       [FIDO]/echo/badmail\n"
            "DupeArea DUPES        passthrough\n"
            "EchoArea JAM.ECHO     [FIDO]/jam/jam.echo -b Jam\n");
  MakeEcho(fido + "/echo/ru.linux", 15, 6, 0);
  MakeEcho(fido + "/echo/fido.talk", 6, 3, 0);
  MakeEcho(fido + "/echo/badmail", 0, 0, 0);
  WriteMsgFile(fido + "/local/1.msg", "Sysop", "All", "Notes", "\001MSGID: 2:5020/1 dd01");
  WriteMsgFile(fido + "/local/2.msg", "Sysop", "Sysop", "Re: Notes",
               "\001MSGID: 2:5020/1 dd02\001REPLY: 2:5020/1 dd01");
  WriteMsgFile(fido + "/netmail/1.msg", "Hub", "Sysop", "Hello", "\001MSGID: 2:5020/0 ee01");
  WriteMsgFile(fido + "/netmail/2.msg", "Sysop", "Hub", "Re: Hello",
               "\001MSGID: 2:5020/1 ee02\001REPLY: 2:5020/0 ee01");
  WriteText(fido + "/echotoss.log", "RU.LINUX\nFIDO.TALK\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: drav_sample <folder>\n");
    return 1;
  }
  std::string root = argv[1];
  for (const char* sub : {"/echo", "/local", "/netmail"}) mkdir((root + sub).c_str(), 0755);

  ConfigBuilder config;
  config.netmail_path = "netmail";
  config.Area("FIDO.CHAT", 2, "echo/fidochat")
      // As a configuration made on a case-blind system names it; the files
      // are echo/oldnews.sqd and .sqi.
      .Area("OLD.NEWS", 2, "ECHO/OLDNEWS")
      .Area("LOCAL.TALK", 1, "local")
      .Area("PASSTHRU.AREA", 0, "");
  WriteBytes(root + "/fastecho.cfg", config.Build());
  WriteText(root + "/import.sq", "FIDO.CHAT\nlocal.talk\nNO.SUCH.AREA\n");

  MakeEcho(root + "/echo/fidochat", 12, 0, 0);
  MakeEcho(root + "/echo/oldnews", 30, 20, 60);
  WriteMsgFile(root + "/local/1.msg", "Sysop", "All", "Welcome", "\001MSGID: 2:5020/1 aa01");
  WriteMsgFile(root + "/local/2.msg", "Point", "Sysop", "Re: Welcome",
               "\001MSGID: 2:5020/1.1 bb01\001REPLY: 2:5020/1 aa01");
  WriteMsgFile(root + "/local/5.msg", "Sysop", "Point", "Re: Welcome",
               "\001MSGID: 2:5020/1 aa02\001REPLY: 2:5020/1.1 bb01");
  WriteMsgFile(root + "/netmail/1.msg", "Hub", "Sysop", "Routing", "\001MSGID: 2:5020/0 cc01");
  WriteMsgFile(root + "/netmail/3.msg", "Sysop", "Hub", "Re: Routing",
               "\001MSGID: 2:5020/1 cc02\001REPLY: 2:5020/0 cc01");
  MakeFidoconfigSystem(root);
  return 0;
}
