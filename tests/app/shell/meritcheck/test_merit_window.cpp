// The merit check window over test registrations: the tree of registration
// data, the list ranked by merit, the splitter check and "Fix it", merit
// editing through the input box, and the saturation at 0xFFFFFFFF.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>

#include "MeritColors.h"
#include "Subfiltercheck.h"
#include "gui_test.h"
#include "meritcheck_support.h"
#include "vcl/prompt.h"

using namespace meritcheck_test;

namespace {

// The fixture registers five splitters before any test runs, but opens the window only when a test
// calls Open, so a test can change merits first and the window reads them when it is shown.
class MeritWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    ASSERT_EQ(S_OK, RegisterQuartzite());
    // Test Splitter A's 0x600000 lies one above the MPEG-2 Splitter's 0x5FFFFF, so the splitter
    // ranks second and the window shows its warning; merits 0 and 0x80000000 test the bottom of
    // the ranking.
    ASSERT_EQ(S_OK, RegisterSplitter(kFilterA, u"Test Splitter A", 0x600000));
    ASSERT_EQ(S_OK, RegisterSplitter(kMpeg2Splitter, u"MPEG-2 Splitter", 0x5FFFFF));
    ASSERT_EQ(S_OK, RegisterSplitter(kFilterZero, u"Test Splitter Zero", 0));
    ASSERT_EQ(S_OK, RegisterSplitter(kFilterHighBit, u"Test Splitter High Bit", 0x80000000));
    ASSERT_EQ(S_OK, RegisterSplitter(kFilterOld, u"Test Splitter Old", 0x100));
    // A record of version 1: shown, but as version 0 and merit 0.
    auto bag = BagOf(kFilterOld);
    // The raw record of Test Splitter Old is read back so that one byte can be changed without
    // re-registering the filter.
    std::vector<BYTE> v1 = RawFilterData(bag);
    // Byte 0 holds the record version (a normal registration shows "Version:2"), so writing 1
    // gives the version-1 record that the tree and list tests expect.
    v1[0] = 1;
    ASSERT_EQ(S_OK, WriteRaw(bag, v1));
  }
  void TearDown() override {
    // form stays nullptr when a test never calls Open, and deleting nullptr does nothing.
    delete form;
    CoUninitialize();
  }
  void Open() {
    form = new TfmFilterCheck;
    form->show();  // runs FormShow
    // Processing pending events lets the tree and list finish filling before the first check reads
    // them.
    QApplication::processEvents();
  }
  // Each entry joins column 0 (name) and column 1 (merit text) with "=", in list order, e.g. "Test
  // Splitter A=0x00600000", so one comparison checks both the rank and the merit.
  QStringList ListNames() const {
    QStringList names;
    for (int i = 0; i < form->lvFilterInformation->topLevelItemCount(); ++i)
      names << form->lvFilterInformation->topLevelItem(i)->text(0) + "=" + form->lvFilterInformation->topLevelItem(i)->text(1);
    return names;
  }
  QTreeWidgetItem *ListItem(const QString &name) const {
    auto found = form->lvFilterInformation->findItems(name, Qt::MatchExactly, 0);
    // Only the first exact match in column 0 is returned; nullptr when the name is not listed.
    return found.isEmpty() ? nullptr : found.front();
  }
  // Only the direct children of the first top-level item (the "DirectShow Filters" root) are
  // searched; an empty tree or an unknown name gives nullptr.
  QTreeWidgetItem *FilterNode(const QString &name) const {
    QTreeWidgetItem *root = form->tvFilterList->topLevelItem(0);
    for (int i = 0; root && i < root->childCount(); ++i)
      if (root->child(i)->text(0) == name) return root->child(i);
    return nullptr;
  }
  // Matching by prefix is needed because node texts carry their value after the label, e.g.
  // "Merit:0x00600000"; a null node gives nullptr.
  static QTreeWidgetItem *Child(QTreeWidgetItem *node, const QString &prefix) {
    for (int i = 0; node && i < node->childCount(); ++i)
      if (node->child(i)->text(0).startsWith(prefix)) return node->child(i);
    return nullptr;
  }

  TfmFilterCheck *form = nullptr;
  // The scripted prompts answer message and input boxes from queued answers and record every box
  // shown, in order, in Asked().
  vcl::TScriptedPrompts prompts;
};

TEST_F(MeritWindow, TreeShowsTheRegistrationData) {
  Open();
  QTreeWidgetItem *root = form->tvFilterList->topLevelItem(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(QString("DirectShow Filters"), root->text(0));
  EXPECT_TRUE(root->isExpanded());
  for (int i = 1; i < root->childCount(); ++i)
    EXPECT_LE(root->child(i - 1)->text(0), root->child(i)->text(0)) << "sorted by name";

  QTreeWidgetItem *a = FilterNode("Test Splitter A");
  ASSERT_TRUE(a);
  EXPECT_TRUE(Child(a, "CLSID:{7E1A0001-1111-4222-8333-444455556601}"));
  EXPECT_FALSE(Child(a, "filename:")) << "no library is registered for it";
  EXPECT_EQ(QString("Version:2"), Child(a, "Version:")->text(0));
  // Merits print as "0x" plus eight uppercase hex digits, so 0x600000 shows as 0x00600000.
  EXPECT_EQ(QString("Merit:0x00600000"), Child(a, "Merit:")->text(0));
  QTreeWidgetItem *pin = Child(a, "pin 0");
  ASSERT_TRUE(pin);
  EXPECT_TRUE(Child(pin, "0x00000000"));
  EXPECT_TRUE(Child(pin, "cInstances:1"));
  EXPECT_TRUE(Child(pin, "PinCategory:{7E1A00FF-1111-4222-8333-4444555566FF}"));
  EXPECT_TRUE(Child(Child(pin, "nMediums:1"), "Medium:{7E1A00FF-"));
  QTreeWidgetItem *types = Child(pin, "nMediaTypes:3");
  ASSERT_TRUE(types);
  ASSERT_EQ(3, types->childCount());
  for (int t = 0; t < 3; ++t) EXPECT_EQ("type " + QString::number(t), types->child(t)->text(0));
  EXPECT_EQ(QString("MajorType:MEDIATYPE_Stream-{E436EB83-524F-11CE-9F53-0020AF0BA770}"),
            Child(types->child(0), "MajorType:")->text(0));
  EXPECT_TRUE(Child(types->child(2), "MinorType:Unknown GUID Name-{7E1A00FF-"));
  EXPECT_TRUE(Child(FilterNode("Test Splitter A"), "pin 1"));

  QTreeWidgetItem *old = FilterNode("Test Splitter Old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(Child(old, "Version:0"));
  EXPECT_TRUE(Child(old, "Merit:0x00000000"));
  // The version-1 record shows no pins at all.
  EXPECT_FALSE(Child(old, "pin "));
}

TEST_F(MeritWindow, ListRanksByMeritAndFixItPutsTheSplitterFirst) {
  Open();
  EXPECT_EQ(QString("MPEG-2 Demultiplex"), form->cbFilterFiltrate->currentText());
  const QStringList names = ListNames();
  // The four are A, MPEG-2 Splitter, Zero and High Bit; Old is left out.
  ASSERT_EQ(4, names.size()) << names.join(", ").toStdString();
  EXPECT_EQ(QString("Test Splitter A=0x00600000"), names[0]);
  EXPECT_EQ(QString("MPEG-2 Splitter=0x005FFFFF"), names[1]);
  EXPECT_EQ(QString("Test Splitter High Bit=0x80000000"), names.back()) << "the high bit sorts below merit 0";
  // The mapper cannot match a version-1 record, so that filter is not listed.
  EXPECT_FALSE(names.join(",").contains("Test Splitter Old"));
  EXPECT_TRUE(form->slWarningTitle->isVisibleTo(form));
  EXPECT_TRUE(form->btSolve->isVisibleTo(form));
  EXPECT_TRUE(form->slWarning->text().startsWith("The merit of MPEG-2 Splitter is lower than others,\n"));
  EXPECT_EQ(meritcheck::clRed, form->WarningColor());
  EXPECT_EQ(QColor(255, 0, 0), ListItem("MPEG-2 Splitter")->foreground(0).color());
  gui::SaveScreenshot(form, "warning");

  form->btSolve->click();
  // The fix takes the highest listed merit, 0x600000, and adds one, giving 0x600001.
  EXPECT_EQ(0x600001u, MeritOf(kMpeg2Splitter)) << "one above the highest";
  ASSERT_EQ(1u, prompts.Asked().size());
  EXPECT_EQ(QString("The merit of MPEG-2 Splitter had updated successfully"), prompts.Asked()[0].text);
  EXPECT_EQ(QString("MPEG-2 Splitter=0x00600001"), ListNames()[0]);
  EXPECT_FALSE(form->btSolve->isVisibleTo(form));
  EXPECT_FALSE(form->slWarningTitle->isVisibleTo(form));
  EXPECT_EQ(QString("MPEG-2 file can be played in PowerPoint\nand mplay32.exe."), form->slWarning->text());
  EXPECT_EQ(meritcheck::clBlue, form->WarningColor());
  EXPECT_EQ(QString("Merit:0x00600001"), Child(FilterNode("MPEG-2 Splitter"), "Merit:")->text(0)) << "tree refreshed";
  gui::SaveScreenshot(form, "fixed");

  // MPEG-1: the platform's MPEG-1 splitter is not registered here: nothing shown.
  form->cbFilterFiltrate->setCurrentIndex(0);
  // The handler is called directly after the index change, so the list is rebuilt for the first
  // entry before the checks run.
  form->cbFilterFiltrateChange();
  EXPECT_EQ(4, form->lvFilterInformation->topLevelItemCount()) << "they take MPEG-1 system streams too";
  EXPECT_TRUE(form->slWarning->text().isEmpty());
  EXPECT_FALSE(form->btSolve->isVisibleTo(form));
}

TEST_F(MeritWindow, FixItSaturatesAtTheHighestMerit) {
  // A filter at 0xFFFFFFFF ranks above a splitter whose high bit is set too.
  ASSERT_EQ(S_OK, SetFilterMerit(kFilterA, 0xFFFFFFFF));
  ASSERT_EQ(S_OK, SetFilterMerit(kMpeg2Splitter, 0x80000000));
  // All three merits are written before Open, so the window ranks 0xFFFFFFFF first and the
  // splitter's warning and button appear.
  ASSERT_EQ(S_OK, SetFilterMerit(kFilterHighBit, 0x7FFFFFFF));
  Open();
  ASSERT_TRUE(form->btSolve->isVisibleTo(form));
  form->btSolve->click();
  EXPECT_EQ(0xFFFFFFFFu, MeritOf(kMpeg2Splitter)) << "0xFFFFFFFF + 1 must not wrap to 0";
}

TEST_F(MeritWindow, EditingAMeritThroughTheInputBox) {
  Open();
  // From the list: decimal and hexadecimal answers.
  prompts.AnswerInputBox(QString("0x00700000"));
  prompts.AnswerMessageBox(IDOK);
  form->lvFilterInformationDblClick(ListItem("Test Splitter Zero"));
  ASSERT_GE(prompts.Asked().size(), 2u);
  EXPECT_EQ(vcl::TScriptedPrompts::kInputBox, prompts.Asked()[0].kind);
  EXPECT_EQ(QString("Test Splitter Zero"), prompts.Asked()[0].caption);
  EXPECT_EQ(QString("Set new merit for Test Splitter Zero"), prompts.Asked()[0].text);
  EXPECT_EQ(QString("The merit of Test Splitter Zero had updated successfully"), prompts.Asked()[1].text);
  EXPECT_EQ(0x700000u, MeritOf(kFilterZero));
  EXPECT_EQ(QString("Test Splitter Zero=0x00700000"), ListNames()[0]) << "the list is refreshed and re-ranked";

  prompts.AnswerInputBox(QString("1048576"));
  prompts.AnswerMessageBox(IDOK);
  // The tree's Merit node takes decimal too: 1048576 is 0x100000.
  form->tvFilterListDblClick(Child(FilterNode("Test Splitter Zero"), "Merit:"));
  EXPECT_EQ(0x100000u, MeritOf(kFilterZero));

  // An invalid number from the tree: the error, and nothing changes.
  const size_t asked = prompts.Asked().size();
  // The four bad answers are trailing letters, a value needing 33 bits, an empty answer and no
  // digits at all.
  for (const char *bad : {"12zz", "0x1FFFFFFFF", "", "merit"}) {
    prompts.AnswerInputBox(QString(bad));
    prompts.AnswerMessageBox(IDOK);
    form->tvFilterListDblClick(Child(FilterNode("Test Splitter Zero"), "Merit:"));
  }
  // Each bad answer from the tree shows an input box and then an error box: 4 × 2 = 8.
  ASSERT_EQ(asked + 8, prompts.Asked().size());
  // Starting at asked + 1 and stepping by two visits only the error boxes; the input boxes sit at
  // the even offsets.
  for (size_t i = asked + 1; i < prompts.Asked().size(); i += 2) {
    EXPECT_EQ(QString("Input invalid number"), prompts.Asked()[i].text);
    EXPECT_EQ(QString("Error"), prompts.Asked()[i].caption);
    // Masking with MB_ICONERROR checks the icon bits only, whatever buttons the box has.
    EXPECT_EQ(static_cast<UINT>(MB_ICONERROR), prompts.Asked()[i].type & MB_ICONERROR);
  }
  EXPECT_EQ(0x100000u, MeritOf(kFilterZero));
  // From the list an invalid number does nothing at all; so does an
  // unchanged answer or a cancelled box.
  prompts.AnswerInputBox(QString("12zz"));
  form->lvFilterInformationDblClick(ListItem("Test Splitter Zero"));
  // Answering with the list's own merit text, "0x00100000", leaves the merit as it was.
  prompts.AnswerInputBox(ListItem("Test Splitter Zero")->text(1));
  form->lvFilterInformationDblClick(ListItem("Test Splitter Zero"));
  // std::nullopt answers the input box as if it were cancelled.
  prompts.AnswerInputBox(std::nullopt);
  form->lvFilterInformationDblClick(ListItem("Test Splitter Zero"));
  // 8 + 3 = 11: the three list double-clicks each show only an input box, with no error or success
  // box.
  EXPECT_EQ(asked + 11, prompts.Asked().size()) << "three input boxes, no other box";
  EXPECT_EQ(0x100000u, MeritOf(kFilterZero));
}

TEST_F(MeritWindow, ClsidNodeCopiesNameAndClsidOnOk) {
  Open();
  // Clearing the clipboard first lets the cancel case prove that nothing was copied.
  QApplication::clipboard()->clear();
  prompts.AnswerMessageBox(IDCANCEL);
  form->tvFilterListDblClick(Child(FilterNode("Test Splitter A"), "CLSID:"));
  EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
  prompts.AnswerMessageBox(IDOK);
  form->tvFilterListDblClick(Child(FilterNode("Test Splitter A"), "CLSID:"));
  // The name and CLSID are joined with CRLF, the same text the question shows before its "copy to
  // clipboard?" line.
  EXPECT_EQ(QString("Test Splitter A\r\n{7E1A0001-1111-4222-8333-444455556601}"), QApplication::clipboard()->text());
  ASSERT_EQ(2u, prompts.Asked().size());
  EXPECT_EQ(QString("CLSID"), prompts.Asked()[0].caption);
  EXPECT_EQ(QString("Test Splitter A\r\n{7E1A0001-1111-4222-8333-444455556601}\r\n\r\ncopy to clipboard?"),
            prompts.Asked()[0].text);
}

}  // namespace
