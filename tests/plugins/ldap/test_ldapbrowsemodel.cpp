#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialogButtonBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <memory>

#include "LdapBrowseDialog.h"
#include "LdapBrowseModel.h"
#include "LdapClient.h"
#include "LdapTestSupport.h"
#include "LdapWidgetTestSupport.h"

using namespace LdapTestSupport;
using LdapWidgetTestSupport::onModalDialog;

namespace
{

// The top items' display texts, each followed by its children's texts in brackets, loaded as far
// as the model has loaded them: "o=lab[ou=campus]".
QString outline(const QAbstractItemModel& model, const QModelIndex& parent = {})
{
    QStringList items;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const auto index = model.index(row, 0, parent);
        auto text = index.data().toString();
        if (model.rowCount(index) > 0) {
            text += QLatin1Char('[') + outline(model, index) + QLatin1Char(']');
        }
        items.append(text);
    }
    return items.join(QLatin1Char(' '));
}

QStringList childNames(const QAbstractItemModel& model, const QModelIndex& parent)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(parent); ++row) {
        names.append(model.index(row, 0, parent).data(LdapBrowseModel::ItemNameRole).toString());
    }
    return names;
}

QImage iconImage(const QVariant& icon)
{
    return icon.value<QIcon>().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

}


// The browse model and dialog against a private slapd: the three modes, the top items made from
// naming contexts, lazy loading, the preselection and the dialog's result.
class LdapBrowseModelTest : public QObject
{
    Q_OBJECT
private:
    Environment m_environment;
    SlapdServer& m_server{m_environment.server};

    LdapConfiguration& configuration()
    {
        return *m_environment.configuration;
    }

    // A server of its own whose root entry carries the given lines; null (and a failed check)
    // when it does not start.
    std::unique_ptr<SlapdServer> serverWithRootDse(const QByteArray& lines, bool hideNamingContexts)
    {
        auto server = std::make_unique<SlapdServer>();
        server->setRootDseAttributes(lines, hideNamingContexts);
        if (!server->start()) {
            qWarning() << server->errorString();
            return {};
        }
        configureServer(configuration(), *server);
        return server;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_environment.start(QStringLiteral("LdapBrowseModelTest")), qPrintable(m_server.errorString()));
        QVERIFY2(m_server.addLdif("dn: cn=\\<b\\>bold\\</b\\> & co,ou=Users,o=lab\n"
                                  "objectClass: organizationalRole\ncn: <b>bold</b> & co\n\n"),
                 qPrintable(m_server.errorString()));
    }

    void init()
    {
        configureServer(configuration(), m_server);
    }

    void cleanupTestCase()
    {
        m_environment.stop();
    }

    // Every mode, loaded level by level, keeps the item-model rules.
    void modelRulesInEveryMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("top");
        QTest::newRow("base DN") << int(LdapBrowseModel::BrowseBaseDN) << QStringLiteral("o=lab");
        QTest::newRow("objects") << int(LdapBrowseModel::BrowseObjects) << QStringLiteral("o=lab");
        QTest::newRow("attributes") << int(LdapBrowseModel::BrowseAttributes) << QStringLiteral("o=lab");
    }

    void modelRulesInEveryMode()
    {
        QFETCH(int, mode);
        QFETCH(QString, top);

        LdapBrowseModel model(mode, configuration());
        // Loads run on the model's own thread.
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 10000);

        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.columnCount(), 1);
        const auto topIndex = model.index(0, 0);
        QCOMPARE(topIndex.data().toString(), top);
        QVERIFY(model.hasChildren(topIndex));
        QVERIFY(model.canFetchMore(topIndex));
        QVERIFY(!model.canFetchMore({}));

        // The tester checks the model while it loads every level, as a view expanding all would.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!model.canFetchMore(topIndex));
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 10000);
        QVERIFY(!QTest::currentTestFailed());

        const auto children = childNames(model, topIndex);
        QVERIFY2(children.contains(QStringLiteral("ou=Users,o=lab")), qPrintable(children.join(QLatin1Char('|'))));
        auto dns = children;
        if (mode == LdapBrowseModel::BrowseAttributes) {
            // Entries first, then the entry's attribute names, each group sorted.
            QCOMPARE(children.mid(children.size() - 2), (QStringList{QStringLiteral("o"), QStringLiteral("objectClass")}));
            dns = children.mid(0, children.size() - 2);
            const auto attributeIndex = model.index(int(children.size()) - 1, 0, topIndex);
            QVERIFY(!model.hasChildren(attributeIndex));
            QVERIFY(!model.canFetchMore(attributeIndex));
            QCOMPARE(iconImage(attributeIndex.data(Qt::DecorationRole)),
                     iconImage(QIcon(QStringLiteral(":/ldap/attribute.png"))));
        } else {
            QVERIFY(!children.contains(QStringLiteral("objectClass")));
        }
        auto sorted = dns;
        sorted.sort(Qt::CaseSensitive);
        QCOMPARE(dns, sorted);
        QCOMPARE(dns.size(), 4);

        // Only the item role and the two shown roles carry data.
        const auto users = model.index(int(children.indexOf(QStringLiteral("ou=Users,o=lab"))), 0, topIndex);
        QCOMPARE(users.data().toString(), QStringLiteral("ou=Users"));
        QCOMPARE(users.data(LdapBrowseModel::ItemNameRole).toString(), QStringLiteral("ou=Users,o=lab"));
        QVERIFY(!users.data(Qt::ToolTipRole).isValid());
        QVERIFY(!model.data({}, Qt::DisplayRole).isValid());
        QCOMPARE(model.flags(users) & (Qt::ItemIsSelectable | Qt::ItemIsEnabled),
                 Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        QCOMPARE(iconImage(users.data(Qt::DecorationRole)), iconImage(QIcon(QStringLiteral(":/ldap/folder-stash.png"))));
        QCOMPARE(iconImage(topIndex.data(Qt::DecorationRole)),
                 iconImage(QIcon(QStringLiteral(":/core/document-open.png"))));
        QVERIFY(!iconImage(topIndex.data(Qt::DecorationRole)).isNull());
        QVERIFY(iconImage(topIndex.data(Qt::DecorationRole)) != iconImage(users.data(Qt::DecorationRole)));
    }

    // Only the base-DN mode ignores a configured base DN; the others start there, as a chain of
    // items down from the top RDN.
    void configuredBaseDnAndModes()
    {
        configuration().setBaseDN(QStringLiteral("ou=Users,o=lab"));

        LdapBrowseModel baseModel(LdapBrowseModel::BrowseBaseDN, configuration());
        QTRY_VERIFY_WITH_TIMEOUT(!baseModel.isLoading(), 10000);
        QCOMPARE(outline(baseModel), QStringLiteral("o=lab"));

        LdapBrowseModel objectModel(LdapBrowseModel::BrowseObjects, configuration());
        QTRY_VERIFY_WITH_TIMEOUT(!objectModel.isLoading(), 10000);
        QCOMPARE(outline(objectModel), QStringLiteral("o=lab[ou=Users]"));
        QCOMPARE(objectModel.baseDn(), QStringLiteral("ou=Users,o=lab"));

        // The chained child stays; the server's children come after it, so ou=Users is there twice.
        const auto top = objectModel.index(0, 0);
        objectModel.fetchMore(top);
        QTRY_VERIFY_WITH_TIMEOUT(!objectModel.isLoading(), 10000);
        const auto children = childNames(objectModel, top);
        QCOMPARE(children.first(), QStringLiteral("ou=Users,o=lab"));
        QCOMPARE(children.count(QStringLiteral("ou=Users,o=lab")), 2);
        QCOMPARE(children.size(), 5);

        QAbstractItemModelTester tester(&objectModel, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!QTest::currentTestFailed());
    }

    void namingContexts_data()
    {
        QTest::addColumn<QByteArray>("rootDse");
        QTest::addColumn<bool>("hideNamingContexts");
        QTest::addColumn<QString>("attribute");
        QTest::addColumn<QString>("expected");

        QTest::newRow("context below another is dropped")
            << QByteArray("namingContexts: ou=campus,o=lab\n") << false << QString() << QStringLiteral("o=lab");
        QTest::newRow("two contexts with a common suffix are never merged")
            << QByteArray("description: ou=a,o=lab\ndescription: ou=b,o=lab\n") << true
            << QStringLiteral("description") << QStringLiteral("o=lab[ou=a] o=lab[ou=b]");
        QTest::newRow("a context alone gives its chain")
            << QByteArray("description: ou=campus,o=lab\n") << true << QStringLiteral("description")
            << QStringLiteral("o=lab[ou=campus]");
        QTest::newRow("the same context twice counts once")
            << QByteArray("description: o=lab\n") << false << QStringLiteral("description") << QStringLiteral("o=lab");
        // Directory text never acts as pattern syntax: below a context holding "+", "(" or "*"
        // entries are dropped, and a context merely occurring inside another entry leaves it whole.
        QTest::newRow("plus")
            << QByteArray("description: o=x+cn=y\ndescription: ou=q,o=x+cn=y\n") << true
            << QStringLiteral("description") << QStringLiteral("o=x+cn=y");
        QTest::newRow("parenthesis")
            << QByteArray("description: o=a(b\ndescription: ou=q,o=a(b\n") << true << QStringLiteral("description")
            << QStringLiteral("o=a(b");
        QTest::newRow("star")
            << QByteArray("description: o=s*\ndescription: ou=q,o=s*\ndescription: ou=t,o=u\n") << true
            << QStringLiteral("description") << QStringLiteral("o=s* o=u[ou=t]");
        QTest::newRow("context inside another entry")
            << QByteArray("description: o=la\ndescription: ou=x,o=lab\n") << true << QStringLiteral("description")
            << QStringLiteral("o=la o=lab[ou=x]");
    }

    void namingContexts()
    {
        QFETCH(QByteArray, rootDse);
        QFETCH(bool, hideNamingContexts);
        QFETCH(QString, attribute);
        QFETCH(QString, expected);

        const auto server = serverWithRootDse(rootDse, hideNamingContexts);
        QVERIFY(server);
        configuration().setNamingContextAttribute(attribute);

        LdapBrowseModel model(LdapBrowseModel::BrowseBaseDN, configuration());
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 10000);
        QCOMPARE(outline(model), expected);
        // No item is loaded yet: each says it may have children.
        QVERIFY(model.hasChildren(model.index(0, 0)));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(!QTest::currentTestFailed());
    }

    void pruningKeepsOnlyTopContexts_data()
    {
        QTest::addColumn<QStringList>("contexts");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("below") << QStringList{QStringLiteral("ou=campus,o=lab"), QStringLiteral("o=lab")}
                               << QStringList{QStringLiteral("o=lab")};
        QTest::newRow("duplicates and empty")
            << QStringList{QStringLiteral("o=b"), QString(), QStringLiteral("o=a"), QStringLiteral("o=b")}
            << QStringList{QStringLiteral("o=a"), QStringLiteral("o=b")};
        QTest::newRow("dot") << QStringList{QStringLiteral("o=l.b"), QStringLiteral("ou=x,o=lab")}
                             << QStringList{QStringLiteral("o=l.b"), QStringLiteral("ou=x,o=lab")};
        QTest::newRow("backslash") << QStringList{QStringLiteral("o=a\\"), QStringLiteral("ou=x,o=a\\")}
                                   << QStringList{QStringLiteral("o=a\\")};
    }

    void pruningKeepsOnlyTopContexts()
    {
        QFETCH(QStringList, contexts);
        QFETCH(QStringList, expected);
        QCOMPARE(LdapBrowseModel::pruneNamingContexts(contexts), expected);
    }

    void entryNamesAreKeptLiterally()
    {
        // The server's own spelling of the name, escapes and all.
        const auto dns = m_server.searchDns(QStringLiteral("ou=Users,o=lab"), QStringLiteral("(cn=<b>bold</b> & co)"));
        QCOMPARE(dns.size(), 1);
        QVERIFY2(dns.first().contains(QLatin1String("bold")), qPrintable(dns.first()));

        LdapBrowseModel model(LdapBrowseModel::BrowseObjects, configuration());
        const auto index = model.dnToIndex(dns.first());
        QCOMPARE(index.data(LdapBrowseModel::ItemNameRole).toString(), dns.first());
        QCOMPARE(index.data().toString(), LdapClient::toRDNs(dns.first()).first());
        QVERIFY(index.data().toString().contains(QLatin1String("bold")));
    }

    void preselection_data()
    {
        QTest::addColumn<QString>("dn");
        QTest::addColumn<QString>("expected");
        QTest::newRow("existing entry") << QStringLiteral("uid=alice,ou=Users,o=lab")
                                        << QStringLiteral("uid=alice,ou=Users,o=lab");
        QTest::newRow("other letter case") << QStringLiteral("UID=alice,OU=users,O=LAB")
                                           << QStringLiteral("uid=alice,ou=Users,o=lab");
        QTest::newRow("below an existing entry") << QStringLiteral("cn=x,uid=alice,ou=Users,o=lab")
                                                 << QStringLiteral("uid=alice,ou=Users,o=lab");
        QTest::newRow("missing level") << QStringLiteral("cn=x,ou=Nowhere,o=lab") << QStringLiteral("o=lab");
        QTest::newRow("other top") << QStringLiteral("ou=Users,o=elsewhere") << QString();
    }

    void preselection()
    {
        QFETCH(QString, dn);
        QFETCH(QString, expected);

        LdapBrowseModel model(LdapBrowseModel::BrowseObjects, configuration());
        const auto index = model.dnToIndex(dn);
        QCOMPARE(index.isValid(), !expected.isEmpty());
        QCOMPARE(index.data(LdapBrowseModel::ItemNameRole).toString(), expected);
    }

    // No entry, but a row that says why, and the DN is not found.
    void unreachableServerGivesOnlyItsError()
    {
        configuration().setServerPort(1);
        configuration().setQueryTimeout(1000);
        LdapBrowseModel model(LdapBrowseModel::BrowseBaseDN, configuration());
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QTRY_VERIFY_WITH_TIMEOUT(!model.isLoading(), 10000);
        QCOMPARE(model.rowCount(), 1);
        const auto status = model.index(0, 0);
        QVERIFY(status.data(LdapBrowseModel::StatusRole).toBool());
        QVERIFY2(status.data().toString().contains(QLatin1String("Can't contact LDAP server")),
                 qPrintable(status.data().toString()));
        QVERIFY(status.data(LdapBrowseModel::ItemNameRole).toString().isEmpty());
        QVERIFY(!model.dnToIndex(QStringLiteral("o=lab")).isValid());
        QVERIFY(!QTest::currentTestFailed());
    }

    // The dialog preselects, expands where it says so and returns the current item on OK only.
    void dialogBrowses_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("dn");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("expanded");
        QTest::newRow("base DN, accepted") << 0 << QStringLiteral("o=lab") << true << QStringLiteral("o=lab") << false;
        QTest::newRow("objects at the base DN") << 1 << QStringLiteral("O=Lab") << true << QStringLiteral("o=lab")
                                                << true;
        QTest::newRow("objects below the base DN") << 1 << QStringLiteral("ou=Users,o=lab") << true
                                                   << QStringLiteral("ou=Users,o=lab") << false;
        QTest::newRow("attributes") << 2 << QStringLiteral("ou=Computers,o=lab") << true
                                    << QStringLiteral("ou=Computers,o=lab") << true;
        QTest::newRow("cancelled") << 1 << QStringLiteral("ou=Users,o=lab") << false << QString() << false;
    }

    void dialogBrowses()
    {
        QFETCH(int, kind);
        QFETCH(QString, dn);
        QFETCH(bool, accept);
        QFETCH(QString, expected);
        QFETCH(bool, expanded);

        LdapBrowseDialog dialog(configuration());
        QCOMPARE(dialog.objectName(), QStringLiteral("LdapBrowseDialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Browse LDAP"));
        QCOMPARE(dialog.size(), QSize(600, 800));
        QCOMPARE(dialog.treeView()->iconSize(), QSize(32, 32));
        QVERIFY(dialog.treeView()->isHeaderHidden());

        bool seenFound = false;
        bool seenExpanded = false;
        bool seenSelected = false;
        QDialog* seenDialog = nullptr;
        QString seenCurrent;
        onModalDialog([&](QDialog* shown) {
            seenDialog = shown;
            // The dialog finds the entry while it is already shown.
            const auto* model = qobject_cast<LdapBrowseModel*>(dialog.treeView()->model());
            const bool found =
                QTest::qWaitFor([&]() { return model && !model->isLocating() && !model->isLoading(); }, 10000);
            const auto current = dialog.treeView()->currentIndex();
            seenFound = found;
            seenCurrent = current.data(LdapBrowseModel::ItemNameRole).toString();
            seenExpanded = dialog.treeView()->isExpanded(current);
            seenSelected = dialog.treeView()->selectionModel()->isSelected(current);
            dialog.buttonBox()->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });

        QString result;
        switch (kind) {
        case 0:
            result = dialog.browseBaseDn(dn);
            break;
        case 1:
            result = dialog.browseDn(dn);
            break;
        default:
            result = dialog.browseAttribute(dn);
            break;
        }
        QVERIFY(seenFound);
        QCOMPARE(result, expected);
        QCOMPARE(seenDialog, &dialog);
        QVERIFY(!seenCurrent.isEmpty());
        QVERIFY(seenSelected);
        QCOMPARE(seenExpanded, expanded);
        // The model went with the browse.
        QVERIFY(dialog.findChildren<LdapBrowseModel*>().isEmpty());
    }
};

QTEST_MAIN(LdapBrowseModelTest)
#include "test_ldapbrowsemodel.moc"
