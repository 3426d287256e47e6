// Writes the seed corpus of every fuzz target, made with the fixture builders
// of the tests: drav_fuzz_seeds <folder> fills <folder>/<target>/seed-*.
#include <fcntl.h>     // open
#include <sys/stat.h>  // mkdir
#include <unistd.h>    // close, unlink

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "msgbase/squish_files.h"
#include "platform/le.h"
#include "support/config_builder.h"
#include "support/files.h"
#include "support/jam_builder.h"
#include "support/msg_folder_builder.h"
#include "support/squish_builder.h"

namespace {

const uint32_t kRecent = MakeStamp(8, 3, 2024);  // the harness's "today" is 10 March 2024
const uint32_t kOld = MakeStamp(1, 1, 2020);

struct Seeds {
  std::string folder;
  int count = 0;
  void Add(const std::vector<uint8_t>& bytes) {
    WriteBytes(folder + "/seed-" + std::to_string(++count), bytes);
  }
};

// A stretched compactor input: `bytes` without the `zeros` zero bytes at
// `at`, and the 8 bytes that put them back.
std::vector<uint8_t> Squeeze(std::vector<uint8_t> bytes, size_t at, size_t zeros) {
  bytes.erase(bytes.begin() + long(at), bytes.begin() + long(at + zeros));
  uint8_t stretch[8];
  PutLe32(stretch, uint32_t(at));
  PutLe32(stretch + 4, uint32_t(zeros));
  bytes.insert(bytes.end(), stretch, stretch + 8);
  return bytes;
}

Seeds Target(const std::string& root, const char* name) {
  Seeds s;
  s.folder = root + "/" + name;
  mkdir(s.folder.c_str(), 0755);
  return s;
}

void ConfigSeeds(Seeds s) {
  ConfigBuilder mixed;
  mixed.netmail_path = "%FIDO%/netmail";
  mixed.Area("FIDO.CHAT", 2, "%FIDO%/echo/chat")
      .Area("BADWOLF", 0, "/nowhere")
      .Area("fido.chat", 1, "/msg/chat")
      .Area("LOCAL.MSG", 0x11, "/msg/local")
      .Area("TOO.LONG", 2, "%LONG%/%LONG%")
      .Area("UNTERMINATED", 2, "/base/%FIDO")
      .Area("PERCENT", 1, "%%/%PCT%/%UNSET%")
      .Area("PASSTHRU", 3, "");
  s.Add(mixed.Build());

  ConfigBuilder shifted;  // node records and a variable block before the areas
  shifted.node_count = 3;
  shifted.node_record_size = 20;
  shifted.extension_size = 10;
  shifted.netmail_path = "/fido/netmail";
  shifted.Area("ONE", 2, "/fido/one").Area("TWO", 1, "/fido/two");
  s.Add(shifted.Build());

  ConfigBuilder empty;
  s.Add(empty.Build());

  // Names and paths that fill their records: no NUL inside the record.
  std::vector<uint8_t> full = mixed.Build();
  uint32_t rec = AreaRecordOffset(mixed, 0);
  for (uint32_t k = 0; k < 62; ++k) full[rec + k] = 'N';
  for (uint32_t k = 82; k < 190; ++k) full[rec + k] = 'P';
  s.Add(full);

  // Text configurations (see SplitConfigText): every rule once, deep nesting,
  // a long line, an include loop, includes and variables that multiply.
  auto text = [&s](const std::vector<std::string>& files) {
    s.Add(JoinConfigText(files));
  };
  text({"# main\nset SPOOL=/var/spool/fido\ninclude a.cfg\n"
        "if \"[SPOOL]\"==\"/var/spool/fido\"\n  include sub/b.cfg\nelseif \"a\" != \"b\"\n"
        "else\nendif\nifdef spool\nEchoArea DEF.AREA [FIDO]/def -p 3\nendif\n"
        "ifndef NONE\nNetmailArea NETMAIL [SPOOL]/net -b Msg\nendif\n",
        "EchoAreaDefaults -b Msg -p 10\nEchoArea A.ONE /a/one # comment\n"
        "BadArea BAD /m/a8#x\nDupeArea DUPES passthrough\nEchoAreaDefaults off\n",
        "LocalArea LOCAL `echo /x`\nEchoArea JAM.AREA /j -b Jam\ninclude c.cfg\n",
        "EchoArea C.AREA %FIDO%/$HOME/~ -b squish -d \"a -b x\" 2:5020/1\n"
        "EchoArea LONG [LONG]/[LONG]\nEchoArea a.one /second\n"});
  std::string nested;
  for (int k = 0; k < 400; ++k) nested += k % 2 ? "ifndef X\n" : "if \"1\"==\"1\"\n";
  nested += "EchoArea DEEP /deep\n";
  for (int k = 0; k < 400; ++k) nested += "endif\n";
  text({nested});
  text({"EchoArea LONG.LINE /" + std::string(7000, 'p') + " -b Squish\n"});
  text({"include a.cfg\n", "include sub/b.cfg\n", "include c.cfg\n", "include ../a.cfg\n"});
  std::string doubling_a, doubling_b;
  for (int k = 0; k < 100; ++k) doubling_a += "include sub/b.cfg\n";
  for (int k = 0; k < 100; ++k) doubling_b += "include c.cfg\n";
  text({"include a.cfg\n", doubling_a, doubling_b, "EchoArea X /x\nEchoArea Y /y\n"});
  std::string doubling_set = "set A=xx\n";
  for (int k = 0; k < 20; ++k) doubling_set += "set A=[A][A]\n";
  text({doubling_set + "EchoArea A [A]\n"});
}

void CompactorSeeds(Seeds s) {
  SquishBuilder in, packed;
  ThreeMessageBase(kRecent, kOld, &in, &packed);
  s.Add(in.BuildData());
  s.Add(packed.BuildData());

  SquishBuilder reversed;  // frames in reverse order, ids out of sequence
  reversed.reverse_layout = true;
  for (UMSGID id : {5u, 3u, 9u, 0u}) {
    TestMessage m = DatedMessage("text\r", kRecent, 7);
    m.umsgid = id;
    reversed.Add(m);
  }
  s.Add(reversed.BuildData());

  // Damaged frames in the chain: a wrong id, a free frame, a zero length.
  SquishBuilder damaged;
  damaged.base.keep_days = 30;
  damaged.base.skip_msg = 1;
  for (int k = 0; k < 5; ++k) {
    TestMessage m = DatedMessage("msg\r", k == 2 ? kOld : kRecent);
    m.attr = k == 3 ? MSGLOCAL : 0;
    m.to = k % 2 ? "Sysop" : "All";
    damaged.Add(m);
  }
  std::vector<uint8_t> d = damaged.BuildData();
  d[size_t(damaged.frame_offsets[1])] ^= 0xFF;   // id
  d[size_t(damaged.frame_offsets[3]) + 24] = 1;  // frame_type
  d[132] = 3;  // rsvd2[0]: the harness links -u and -d to its bits
  s.Add(d);

  SquishBuilder none;  // num_msg 0, uid 0
  s.Add(none.BuildData());

  // Stretched files (see the compactor harness): a message larger than the
  // compactor's 1 MB windows, and frames 2 MB apart in reverse chain order.
  const size_t big = (1u << 20) + 300000;
  SquishBuilder large;
  large.base.rsvd2[0] = 4;
  large.Add(DatedMessage("first\r", kRecent));
  large.Add(DatedMessage(std::string(big, '\0'), kRecent));
  large.Add(DatedMessage("third\r", kRecent));
  std::vector<uint8_t> l = large.BuildData();
  s.Add(Squeeze(l, size_t(large.frame_offsets[1]) + SQHDR_SIZE + XMSG_SIZE, big));

  SquishBuilder apart;
  apart.base.rsvd2[0] = 4;
  apart.reverse_layout = true;
  apart.Add(DatedMessage("one\r", kRecent));
  apart.Add(DatedMessage("two\r", kRecent, 2u << 20));  // first in the file
  std::vector<uint8_t> a = apart.BuildData();
  s.Add(Squeeze(a, size_t(apart.frame_offsets[1]) + SQHDR_SIZE + XMSG_SIZE + 4, 2u << 20));
}

SquishBuilder Thread() {
  SquishBuilder b;
  const char* ids[] = {"2:5020/1 0001", "2:5020/2 0002", "2:5020/3 0003", "2:5020/1 0001"};
  b.Add(TestMessage()).messages.back().control = Kludges(ids[0]);
  b.Add(TestMessage()).messages.back().control = Kludges(ids[1], ids[0]);
  b.Add(TestMessage()).messages.back().control = Kludges(ids[2], ids[1]);
  b.Add(TestMessage()).messages.back().control = Kludges(ids[3], ids[0]);
  b.Add(TestMessage()).messages.back().control = "\001\001REPLY: 2:5020/1 0001\001PID: x";
  return b;
}

SquishInput Base(SquishBuilder* b, bool fast = false) {
  SquishInput in;
  in.data = b->BuildData();
  in.index = b->BuildIndex();
  in.index_kind = KIND_FILE;
  in.fast = fast;
  return in;
}

// The temporary index of a committed journal that copies `data` and `index`
// in place: the journal header, then the records.
std::vector<uint8_t> Journal(const std::vector<uint8_t>& old_data, const std::vector<uint8_t>& data,
                             const std::vector<uint8_t>& index) {
  JournalHeader j;
  j.state = JOURNAL_COMMITTED;
  j.way = JOURNAL_IN_PLACE;
  j.data_bytes = data.size();
  j.index_bytes = index.size();
  j.old_hash = old_data.size() >= size_t(SQBASE_SIZE) ? HashBaseHeader(old_data.data()) : 0;
  j.new_hash = data.size() >= size_t(SQBASE_SIZE) ? HashBaseHeader(data.data()) : 0;
  std::vector<uint8_t> bytes(JOURNAL_HEADER_SIZE);
  EncodeJournalHeader(j, bytes.data());
  bytes.insert(bytes.end(), index.begin(), index.end());
  return bytes;
}

void SquishLinkSeeds(Seeds s, const std::string& root) {
  SquishBuilder thread = Thread();
  s.Add(JoinSquishInput(Base(&thread)));
  s.Add(JoinSquishInput(Base(&thread, true)));

  // Links stored already, spare space, frames in reverse order.
  SquishBuilder stored = Thread();
  stored.reverse_layout = true;
  stored.messages[0].replies[0] = 2;
  stored.messages[1].replyto = 1;
  stored.messages[2].spare = 40;
  s.Add(JoinSquishInput(Base(&stored)));

  // Ten replies to one message: more than its nine slots.
  SquishBuilder many;
  many.Add(TestMessage()).messages.back().control = Kludges("1:1/1 abc");
  for (int k = 0; k < 10; ++k) many.Add(TestMessage()).messages.back().control = Kludges("", "1:1/1 abc");
  s.Add(JoinSquishInput(Base(&many)));

  // Values of 100 characters (the most a value holds) and of 101 (left out).
  SquishBuilder edge;
  const std::string at_limit(100, 'v'), over(101, 'v');
  edge.Add(TestMessage()).messages.back().control = Kludges(at_limit);
  edge.Add(TestMessage()).messages.back().control = Kludges(over, at_limit);
  edge.Add(TestMessage()).messages.back().control = Kludges("", over);
  s.Add(JoinSquishInput(Base(&edge)));

  // Leftovers of packs: a committed journal (the packed base in the
  // temporary files), a swap by name cut short after the data file, and
  // temporary files that were never used.
  SquishInput journal = Base(&stored);
  journal.temp_data = thread.BuildData();
  journal.temp_index = Journal(journal.data, journal.temp_data, thread.BuildIndex());
  journal.temp_data_kind = journal.temp_index_kind = KIND_FILE;
  s.Add(JoinSquishInput(journal));

  SquishInput half = Base(&thread);
  half.temp_index = half.index;
  half.index = stored.BuildIndex();
  half.temp_data = stored.BuildData();
  half.temp_data_kind = half.temp_index_kind = KIND_FILE;
  s.Add(JoinSquishInput(half));

  SquishInput unused = Base(&many);
  unused.temp_data = std::vector<uint8_t>(unused.data.begin(), unused.data.begin() + 300);
  unused.temp_data_kind = KIND_FILE;
  s.Add(JoinSquishInput(unused));
}

void MsgFolderSeeds(Seeds s) {
  std::vector<MsgInputFile> files;
  auto add = [&files](uint8_t style, uint8_t number, const TestMsgFile& m) {
    files.push_back({style, number, BuildMsgFile(m)});
  };
  TestMsgFile m;
  m.text = MsgText("2:5020/1 0001");
  add(0, 0, m);  // 1.MSG
  m.text = MsgText("2:5020/2 0002", "2:5020/1 0001");
  add(1, 1, m);  // 2.msg
  m.text = MsgText("2:5020/3 0003", "2:5020/2 0002");
  add(0, 4, m);  // 5.MSG
  m.text = "\001MSGID: 2:5020/4 0004\r\n\001REPLY: 2:5020/1 0001\nBody";
  m.nul_end = false;
  add(5, 2, m);  // 65538.MSG
  s.Add(JoinMsgInput(files));

  // Names the two listings read differently, and a file too short for a header.
  files.clear();
  m = TestMsgFile();
  m.text = MsgText("1:1/1 a");
  add(2, 6, m);   // 07.MSG
  m.text = MsgText("1:1/1 b", "1:1/1 a");
  add(6, 6, m);   // 7a.MSG
  add(9, 2, m);   // " 3.MSG"
  add(4, 0, m);   // NOTES1.MSG
  add(10, 7, m);  // a folder 8.MSG
  add(11, 0, m);  // .1.MSG
  files.push_back({0, 3, {'s', 'h', 'o', 'r', 't'}});  // 4.MSG
  add(8, 255, m); // 4294967296.MSG
  add(0x80, 9, m);  // 10.MSG; not first, so no -s
  s.Add(JoinMsgInput(files));

  files.clear();
  m = TestMsgFile();
  m.text = MsgText("1:1/1 z", "1:1/1 z");  // answers itself
  add(0x80, 0, m);
  add(0, 1, m);
  s.Add(JoinMsgInput(files));
}

}  // namespace

namespace {

// A JAM input of the base `b` builds.
JamInput JamBase(JamBuilder* b, bool fast = false) {
  b->Build();
  JamInput in;
  in.jhr = b->jhr;
  in.jdx = b->jdx;
  in.jdt = b->jdt;
  in.jdx_kind = in.jdt_kind = KIND_FILE;
  in.fast = fast;
  return in;
}

void JamLinkSeeds(Seeds s) {
  // A thread: a reply before its parent, a MSGID twice, a deleted reply with
  // stale links, a number without a message, links to numbers gone.
  JamBuilder thread;
  thread.base.base_msg_num = 7;
  const char* ids[] = {"2:5020/1 0001", "2:5020/2 0002", "2:5020/3 0003"};
  JamTestMessage m;
  m.reply = ids[2];
  thread.Add(m);
  m = JamTestMessage();
  m.msgid = ids[0];
  m.reply_1st = 12;
  thread.Add(m);
  m.msgid = ids[1];
  m.reply = ids[0];
  m.reply_next = 99;
  thread.Add(m).AddAbsent();
  m = JamTestMessage();
  m.msgid = ids[2];
  m.reply = ids[1];
  thread.Add(m);
  m.attribute = JAM_MSG_DELETED;
  m.reply = ids[0];
  m.reply_to = 8;
  thread.Add(m);
  m = JamTestMessage();
  m.msgid = ids[0];
  m.reply = ids[0];
  m.subfields.push_back({JAMSF_PATH2D, "2:5020/1"});
  thread.Add(m);
  s.Add(JoinJamInput(JamBase(&thread)));
  s.Add(JoinJamInput(JamBase(&thread, true)));
  thread.reverse_layout = true;
  s.Add(JoinJamInput(JamBase(&thread)));

  // A subfield past its header, and a text past the text file.
  JamInput damaged = JamBase(&thread);
  PutLe32(&damaged.jhr[thread.hdr_offsets[2] + JAMHDR_SUBFIELD_LEN_OFS], 20);
  PutLe32(&damaged.jhr[thread.hdr_offsets[4] + JAMHDR_TXT_LEN_OFS], 1000);
  s.Add(JoinJamInput(damaged));

  JamBuilder empty;
  s.Add(JoinJamInput(JamBase(&empty)));

  // No index; a text file that is a folder.
  JamInput odd = JamBase(&thread);
  odd.jdx_kind = KIND_ABSENT;
  s.Add(JoinJamInput(odd));
  odd.jdx_kind = KIND_FILE;
  odd.jdt_kind = KIND_FOLDER;
  s.Add(JoinJamInput(odd));
}

// The options of a JAM compactor input, in the header block's first reserved
// bytes (fuzz/jam_compactor_target.cpp).
void SetJamPackOptions(JamBuilder* b, uint8_t flags, uint8_t purge_days, uint8_t max_msgs) {
  b->base.rsvd[0] = flags;
  b->base.rsvd[1] = purge_days;
  b->base.rsvd[2] = max_msgs;
}

void JamCompactorSeeds(Seeds s) {
  // A thread across deleted, old and read messages and a number of no
  // message, packed without rules, by age, by count, by the read bit.
  JamBuilder b;
  b.base.base_msg_num = 5;
  const uint32_t day = 86400, today = 19792 * day;  // 10 March 2024
  for (int k = 0; k < 8; ++k) {
    if (k == 5) {
      b.AddAbsent();
      continue;
    }
    JamTestMessage m;
    m.text = std::string(size_t(k * 7), 't') + "\r";
    m.date_processed = k % 3 == 0 ? today - 40 * day : today - day;
    m.attribute = k == 2 ? JAM_MSG_DELETED : k == 4 ? JAM_MSG_READ : 0;
    m.reply_to = k == 0 ? 0 : 5;
    m.reply_1st = k == 0 ? 6 : 0;
    m.reply_next = k == 0 ? 0 : uint32_t(5 + k + 1);
    b.Add(m);
  }
  const struct { uint8_t flags, purge_days, max_msgs; } options[] = {
      {0, 0, 0}, {0, 30, 0}, {0, 0, 3}, {2, 0, 0}, {1, 30, 2}};
  for (const auto& o : options) {
    SetJamPackOptions(&b, o.flags, o.purge_days, o.max_msgs);
    s.Add(JoinJamInput(JamBase(&b)));
  }
  SetJamPackOptions(&b, 0, 0, 0);
  b.reverse_layout = true;
  s.Add(JoinJamInput(JamBase(&b)));
  // Packed already: it packs into itself.
  JamBuilder packed;
  packed.Add(JamTestMessage()).Add(JamTestMessage());
  s.Add(JoinJamInput(JamBase(&packed)));
  JamBuilder empty;
  s.Add(JoinJamInput(JamBase(&empty)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: drav_fuzz_seeds <folder>\n");
    return 1;
  }
  std::string root = argv[1];
  mkdir(root.c_str(), 0755);
  ConfigSeeds(Target(root, "config"));
  CompactorSeeds(Target(root, "compactor"));
  SquishLinkSeeds(Target(root, "squish_link"), root);
  MsgFolderSeeds(Target(root, "msg_folder"));
  JamLinkSeeds(Target(root, "jam_link"));
  JamCompactorSeeds(Target(root, "jam_compactor"));
  return 0;
}
