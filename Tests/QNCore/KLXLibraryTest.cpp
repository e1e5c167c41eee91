#include <gtest/gtest.h>

#include "CommLib/KLX/UKLXLibrary.h"
#include "QNUtils/UMessages.h"

using namespace QNCore;
using namespace QNCore::KLX;

namespace {

TKLXXMLLibrary FromText(std::string_view Text) { return TKLXXMLLibrary(TKLXXMLLibrary::TFromText(), Text); }

std::string Library(std::string_view Body) {
  return "<library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" major-version=\"1\" minor-version=\"7\">" +
         std::string(Body) + "</library>";
}

}  // namespace

TEST(KLXLibraryTest, TypeTexts) {
  const std::pair<std::string_view, TKLXType> Rows[] = {
      {"out array string", 0x123C},      {"nullable binary", 0x802C},        {"optional optional string", 0x203C},
      {"", 0},                           {"  byref\tword \n", 0x4010},       {"boolean", 4},
      {"bool", 4},                       {"timestamp", 64},                  {"ulong out", 0x1034},
      {"nullable array long", 0x8220},   {"char", 12},                       {"uinteger", 28},
  };
  for (const auto& [Text, Type] : Rows) EXPECT_EQ(ParseKLXTypeText(Text), Type) << Text;
  for (std::string_view Bad : {"string long", "byref out", "out byref", "String", "guid", "bool boolean", "array-string"})
    EXPECT_THROW(ParseKLXTypeText(Bad), EKLXParseError) << Bad;
}

TEST(KLXLibraryTest, ReadsADescriptionFile) {
  const TKLXXMLLibrary Lib(std::string(QN_TEST_DATA_DIR) + "/KLX/sample.lib.xml");
  EXPECT_EQ(Lib.GUID().ToString(), "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
  EXPECT_EQ(Lib.MajorVersion(), 2);
  EXPECT_EQ(Lib.MinorVersion(), 3);
  EXPECT_EQ(Lib.Count(), 3u);
  const TKLXProcedure& Login = Lib.GetProcedure("TryLogin", ToKLXTypes({60, 60}));
  EXPECT_EQ(Login.Arguments(), (TKLXTypes{0x3C, 0x903C}));
  EXPECT_FALSE(Login.IsFunction());
  EXPECT_EQ(Login.Lib(), &Lib);
  const TKLXProcedure& Count = *Lib.Find("Count");
  EXPECT_TRUE(Count.IsFunction());
  EXPECT_EQ(Count.ReturnType(), 0x8220);
  EXPECT_EQ(Lib.Find("Flags")->Arguments(), (TKLXTypes{0x203C, 0x4010}));
  EXPECT_EQ(Lib.Find("trylogin"), nullptr);  // names compare exactly
  EXPECT_THROW(TKLXXMLLibrary(std::string(QN_TEST_DATA_DIR) + "/KLX/none.lib.xml"), EFileException);
}

TEST(KLXLibraryTest, MalformedDescriptions) {
  const char* Rows[] = {
      "<Library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" major-version=\"1\" minor-version=\"0\"/>",
      "<procedure name=\"A\"/>",
      "<library guid=\"{00000000-0000-0000-0000-000000000000}\" major-version=\"1\" minor-version=\"0\"/>",
      "",
      "<!-- nothing -->",
      "<library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" major-version=\"1\" minor-version=\"0\">",
  };
  for (const char* Text : Rows) EXPECT_THROW(FromText(Text), EKLXParseError) << Text;
  const std::string Bodies[] = {
      "<procedure name=\"A\"><argument type=\"string long\"/></procedure>",
      "<procedure name=\"A\" return=\"out bool\"/>",
      "<procedure name=\"A\" return=\"optional bool\"/>",
      "<procedure name=\"A\" return=\"byref bool\"/>",
      "<procedure name=\"\"/>",
      "<procedure/>",
      "<function name=\"A\"/>",
      "<procedure name=\"A\"><argument type=\"nullable\"/></procedure>",
      "<procedure name=\"A\"><argument/></procedure>",
      "<procedure name=\"A\"><argument type=\"string\"><argument type=\"string\"/></argument></procedure>",
      "<procedure name=\"A\"><result type=\"string\"/></procedure>",
  };
  for (const std::string& Body : Bodies) EXPECT_THROW(FromText(Library(Body)), EKLXParseError) << Body;
  EXPECT_THROW(FromText(Library("<procedure name=\"A\"/><procedure name=\"A\"/>")), QNUtils::EArgumentException);
  // A missing or malformed guid or version is the platform's conversion error.
  for (const char* Text : {"<library major-version=\"1\" minor-version=\"0\"/>",
                           "<library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" minor-version=\"0\"/>",
                           "<library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" major-version=\"x\" minor-version=\"0\"/>",
                           "<library guid=\"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}\" major-version=\"70000\" minor-version=\"0\"/>",
                           "<library guid=\"0A1B2C3D\" major-version=\"1\" minor-version=\"0\"/>"})
    EXPECT_THROW(FromText(Text), QNUtils::EConvertError) << Text;
  // An accepted return of nullable, array and long makes a function.
  EXPECT_TRUE(FromText(Library("<procedure name=\"A\" return=\"nullable array long\"/>")).Find("A")->IsFunction());
}

TEST(KLXLibraryTest, ProcedureLookup) {
  TKLXLibrary Lib(TGUID::FromString("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}"));
  Lib.NewProcedure("TryLogin", {STRING, STRING, OUT | STRING});
  Lib.NewProcedure("Ids", {OUT | ULONG, ARRAY | STRING});
  EXPECT_EQ(Lib.NewProcedure("NotAFunction", {}, 0x0003).IsFunction(), false);
  const auto Fails = [&](std::string_view Name, TKLXTypes Expected, bool Exact) {
    try {
      Lib.GetProcedure(Name, Expected, Exact);
    } catch (const EKLXSysError& E) {
      return E.Message();
    }
    return std::string("found");
  };
  EXPECT_EQ(Fails("TryLogin", {STRING, STRING}, false), "KLX: method 'TryLogin' wrong argument count (3 expected, 2 found)");
  EXPECT_EQ(Fails("Login", {}, false), "KLX: method 'Login' not found");
  EXPECT_EQ(Fails("Ids", {ULONG, ARRAY | STRING}, false), "found");  // out ulong 0x1034 matches 52
  EXPECT_EQ(Fails("Ids", {ULONG, STRING}, false), "KLX: method 'Ids' parameter 1 missmatch");
  EXPECT_EQ(Fails("Ids", {ULONG, ARRAY | STRING}, true), "KLX: method 'Ids' parameter 0 missmatch");
  EXPECT_EQ(Fails("Ids", {OUT | ULONG, ARRAY | STRING}, true), "found");
  EXPECT_EQ(Fails("Ids", {NULLABLE | ULONG, ARRAY | STRING}, false), "found");
}

TEST(KLXLibraryTest, SystemLibrary) {
  const TKLXSystemLibrary1_0 Sys;
  EXPECT_TRUE(Sys.GUID().IsZero());
  EXPECT_EQ(Sys.MajorVersion(), 0);
  EXPECT_EQ(Sys.MinorVersion(), 0);
  EXPECT_EQ(Sys.Count(), 4u);
  EXPECT_EQ(Sys.Connect().Name(), "KLXConnect");
  EXPECT_EQ(Sys.Connect().Arguments(), (TKLXTypes{0x4010, 0x4010}));
  EXPECT_EQ(Sys.Disconnect().Name(), "KLXDisconnect");
  EXPECT_EQ(Sys.QueryLibrary().Arguments(), (TKLXTypes{0x003C, 0x4010, 0x4010}));
  EXPECT_EQ(Sys.QueryLibrary().ReturnType(), 0x0004);
  EXPECT_TRUE(Sys.QueryLibrary().IsFunction());
  EXPECT_EQ(Sys.Ping().Name(), "KLXPing");
  EXPECT_FALSE(Sys.Ping().IsFunction());
}

// The base library description we ship: every procedure the back-end client looks up, with the
// base types and array bits of its arguments in order, and the directions its checks rely on.
TEST(KLXLibraryTest, ShippedBaseLibraryHasEveryProcedureTheClientCalls) {
  const TKLXXMLLibrary Lib(std::string(QN_TEST_DATA_DIR) + "/../../Data/quenlar.lib.xml");
  EXPECT_FALSE(Lib.GUID().IsZero());
  EXPECT_EQ(Lib.MajorVersion(), 1);
  EXPECT_EQ(Lib.MinorVersion(), 7);
  constexpr int B = BOOL, S = SHORT, I = INTEGER, U = UINTEGER, D = DATE, L = ULONG, T = STRING, TS = TIMESTAMP,
                Y = BINARY, A = ARRAY;
  struct TRow {
    const char* Name;
    TKLXTypes Expected;
    std::string_view Directions;  // per argument: i in, o out, b byref (sent and received back)
    int Return;                   // base and array bit of the result, 0 for none
  };
  const TKLXTypes Catalog = ToKLXTypes({I, B, I, A | L, A | L, A | T, A | L, A | S, A | T, A | L, A | U, A | T, A | TS,
                                        A | I, A | L, A | T, A | L, A | B});
  TKLXTypes OldCatalog = Catalog;
  OldCatalog.erase(OldCatalog.begin() + 13);
  const TRow Rows[] = {
      {"Logout", {}, "", I},
      {"IsPassPhraseUniform", ToKLXTypes({T}), "i", B},
      {"SetPassword", ToKLXTypes({T}), "i", 0},
      {"GetAccountInfo", ToKLXTypes({T, T, T, D, L, L, S}), "ooooooo", 0},
      {"SetAccountInfo", ToKLXTypes({T, T, T, S}), "iiii", 0},
      {"SetMaxVersionCount", ToKLXTypes({L, S, A | L, L}), "iioo", 0},
      {"RenameSaveSet", ToKLXTypes({L, T}), "ii", 0},
      {"CreateSaveSet", ToKLXTypes({T}), "i", L},
      {"DeleteSaveSet", ToKLXTypes({L}), "i", 0},
      {"Add", ToKLXTypes({L, S, L, B, A | T}), "iioii", A | L},
      {"Delete", ToKLXTypes({L, A | L, L}), "ioo", 0},
      {"Rename", ToKLXTypes({L, T}), "ii", 0},
      {"Move", ToKLXTypes({L, L, S, L, A | L}), "iiioo", 0},
      {"AddToSaveSet", ToKLXTypes({L, L, B, A | L}), "iiio", 0},
      {"AddToBackupSetEx", ToKLXTypes({L, L, B, A | L}), "iiio", 0},
      {"RemoveFromSaveSet", ToKLXTypes({L, L}), "ii", 0},
      {"RemoveFromBackupSetEx", ToKLXTypes({L, L, A | L}), "iio", 0},
      {"SetSaveSetEntryEncrypted", ToKLXTypes({L, L, B}), "iii", 0},
      {"PrepareFirst", ToKLXTypes({L, U, A | T}), "ioo", B},
      {"PrepareNext", ToKLXTypes({A | T}), "o", B},
      {"SendData", ToKLXTypes({A | Y, A | T, L, L, L, L, L}), "iiioooo", 0},
      {"Restore", ToKLXTypes({L, U, U, A | Y}), "iioo", B},
      {"ReceiveData", ToKLXTypes({U, A | Y}), "io", B},
      {"Cancel", {}, "", 0},
      {"Lookup", ToKLXTypes({U, T, A | T, A | T}), "iiio", 0},
      {"SaveEx", ToKLXTypes({L, TS, TS, TS, U, U, A | Y, A | T, T, L, L, L, L, L}), "iiiiiiiiiioooo", 0},
      {"SaveNewFileEx", ToKLXTypes({L, S, L, A | T, TS, TS, TS, U, U, A | Y, A | T, T, L, L, L, L, L}),
       "iioiiiiiiiiiioooo", A | L},
      {"GetDataByHashes", ToKLXTypes({U, L, T, A | T, U, A | Y}), "iiiioo", I},
      {"DynamicSave", ToKLXTypes({L, L, S, A | T, TS, TS, TS, U, I, A | Y, A | T, A | L, A | U, T, L, B, L, A | L, L, L,
                                  A | L, L}),
       "iiiiiiiiiiiiiiiioobooo", 0},
      {"GetCatalogPartEx", Catalog, "iiiooooooooooooooo", I},
      {"GetCatalogPart", OldCatalog, "iiioooooooooooooo", I},
      {"TryLogin", ToKLXTypes({T, T}), "io", 0},
      {"BatchSessionOpen", ToKLXTypes({T, T}), "io", 0},
      {"BatchSessionSetStatus", ToKLXTypes({T, T}), "io", 0},
      {"Notify", ToKLXTypes({T, T}), "io", 0},
      {"GetUpdateInfo", ToKLXTypes({T, T}), "io", 0},
      {"GetFile", ToKLXTypes({T, T, 0x102C}), "ioo", 0},
  };
  EXPECT_EQ(Lib.Count(), std::size(Rows));
  for (const TRow& R : Rows) {
    const TKLXProcedure* P = nullptr;
    EXPECT_NO_THROW(P = &Lib.GetProcedure(R.Name, R.Expected)) << R.Name;
    if (!P) continue;
    ASSERT_EQ(P->Arguments().size(), R.Directions.size()) << R.Name;
    for (std::size_t N = 0; N < R.Directions.size(); ++N) {
      const TKLXType Type = P->Arguments()[N];
      const char Direction = (Type & OUT) ? 'o' : (Type & BYREF) ? 'b' : 'i';
      EXPECT_EQ(Direction, R.Directions[N]) << R.Name << " argument " << N;
      EXPECT_FALSE((Type & OUT) && (Type & BYREF)) << R.Name;
      // Every value received may be null: the server leaves unset answers null.
      if (Type & (OUT | BYREF)) {
        EXPECT_TRUE(Type & NULLABLE) << R.Name;
      }
    }
    EXPECT_EQ(P->ReturnType() & VALUE_MASK, R.Return) << R.Name;
  }
  // Values the client sends as empty or null are declared so.
  const auto Arg = [&](const char* Name, int Index) { return Lib.Find(Name)->Arguments()[static_cast<std::size_t>(Index)]; };
  EXPECT_TRUE(Arg("Add", 0) & OPTIONAL);              // parent 0
  EXPECT_TRUE(Arg("SendData", 2) & OPTIONAL);         // size of a packet that is not the last
  EXPECT_TRUE(Arg("SaveEx", 1) & NULLABLE);           // creation time 0
  EXPECT_TRUE(Arg("SaveEx", 8) & OPTIONAL);           // no pass-phrase hash
  EXPECT_TRUE(Arg("DynamicSave", 0) & OPTIONAL);      // file id 0
  EXPECT_TRUE(Arg("DynamicSave", 18) & BYREF);        // the version id goes both ways
  EXPECT_TRUE(Arg("GetCatalogPartEx", 0) & OPTIONAL); // no catalog hash yet
  EXPECT_TRUE(Arg("GetDataByHashes", 2) & OPTIONAL);  // reserved, sent empty
  for (int I = 0; I < 4; ++I) EXPECT_TRUE(Arg("SetAccountInfo", I) & OPTIONAL);
}
