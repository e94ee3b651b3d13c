/*
 * Presents the controller's collections as a two-level Qt item model. Each computer's collection
 * is a top-level row and each file in its list is a child row, with columns for name, file count
 * or failure reason, and progress. The model keeps no copy of its own. Index internal pointers
 * point straight at the FileCollection values and the QString list entries in the controller's
 * map, and parent, rowCount and data find out which one a pointer is by walking that map.
 * Controller signals drive model resets, row insertion between collectionAboutToInitialize and
 * collectionInitialized, and dataChanged for one collection's rows.
 */
#include <QApplication>
#include <QStyle>

#include <algorithm>

#include "FileCollectTreeModel.h"
#include "IncomingFile.h"

namespace
{

QIcon failedIcon()
{
    // Without a QApplication there is no widget style to ask, so an empty icon is returned.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return application ? QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical) : QIcon();
}

// Names come from the students: a tooltip shows them as they are, never as markup.
QString plainToolTip(const QString& text)
{
    // Escaping keeps any tags in a name as literal text. Newlines become <br>, and the pre style
    // stops long names from wrapping.
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

// The failures of a computer's collection, one line per file.
QString failureList(const FileCollection& collection)
{
    // QHash keys come in no fixed order, so the failures are sorted by file index. Once 20 lines
    // are filled, a "…" line stands for the rest: 25 failures give 20 lines plus "…". An index
    // outside the list shows an empty name.
    constexpr int MaxLines = 20;
    QStringList lines;
    auto indexes = collection.failures.keys();
    std::sort(indexes.begin(), indexes.end());
    for (const auto index : std::as_const(indexes)) {
        if (lines.size() == MaxLines) {
            lines.append(QStringLiteral("…"));
            break;
        }
        lines.append(collection.files.value(index) + QStringLiteral(": ") + collection.failures.value(index));
    }
    return lines.join(QLatin1Char('\n'));
}

}

FileCollectTreeModel::FileCollectTreeModel(FileCollectController* controller, QObject* parent) :
    QAbstractItemModel(parent),
    m_controller(controller),
    m_scheduledIcon(QStringLiteral(":/filerelay/file-scheduled.png")),
    m_transferringIcon(QStringLiteral(":/filerelay/file-transferring.png")),
    m_waitingIcon(QStringLiteral(":/filerelay/file-waiting.png")),
    m_finishedIcon(QStringLiteral(":/filerelay/file-finished.png"))
{
    // A change to the whole set of collections resets the model.
    connect(m_controller, &FileCollectController::collectionsAboutToChange, this, &FileCollectTreeModel::beginResetModel);
    connect(m_controller, &FileCollectController::collectionsChanged, this, &FileCollectTreeModel::endResetModel);

    // Rows are inserted only between the two signals of one collection that has files.
    connect(m_controller, &FileCollectController::collectionAboutToInitialize, this,
            [this](FileCollection::Id id, int fileCount) {
                // For an unknown id or an empty list nothing is begun. m_inserting then stays
                // false, so the following collectionInitialized does nothing.
                const auto row = rowOf(id);
                if (row < 0 || fileCount <= 0) {
                    return;
                }
                const auto& collection = collectionAt(row);
                // A list that arrives again replaces the rows that are there.
                if (!collection.files.isEmpty()) {
                    // collection.files still holds the rows the view knows, so its size gives the
                    // range to remove before the new count is inserted.
                    beginRemoveRows(index(row, 0), 0, int(collection.files.size()) - 1);
                    endRemoveRows();
                }
                beginInsertRows(index(row, 0), 0, fileCount - 1);
                // m_inserting pairs the endInsertRows call with this begin, so an initialized
                // signal that had no begin leaves the model alone.
                m_inserting = true;
            });
    connect(m_controller, &FileCollectController::collectionInitialized, this, [this]() {
        if (m_inserting) {
            m_inserting = false;
            endInsertRows();
        }
    });
    // Every file row in all three columns, then the collection row itself across columns 0 to 2,
    // is reported changed, because any file's icon or percent may have moved.
    connect(m_controller, &FileCollectController::collectionChanged, this, [this](FileCollection::Id id) {
        const auto row = rowOf(id);
        if (row < 0) {
            return;
        }
        const auto collectionIndex = index(row, 0);
        const auto fileCount = rowCount(collectionIndex);
        if (fileCount > 0) {
            for (int column = 0; column < 3; ++column) {
                Q_EMIT dataChanged(index(0, column, collectionIndex), index(fileCount - 1, column, collectionIndex));
            }
        }
        Q_EMIT dataChanged(collectionIndex, index(row, 2));
    });
}

// Rows follow the map's key order, and std::next walks to the row one step at a time. An
// out-of-range row returns m_emptyCollection, whose id callers compare against to recognise "no
// collection".
const FileCollection& FileCollectTreeModel::collectionAt(int row) const
{
    const auto& collections = m_controller->collections();
    if (row < 0 || row >= collections.size()) {
        return m_emptyCollection;
    }
    return *std::next(collections.cbegin(), row);
}

// A linear search by id over the map. It returns -1 when no collection has the id.
int FileCollectTreeModel::rowOf(FileCollection::Id id) const
{
    int row = 0;
    for (const auto& collection : m_controller->collections()) {
        if (collection.id == id) {
            return row;
        }
        ++row;
    }
    return -1;
}

// Matches by address only. A pointer that points at no current collection value gives null, and
// callers then try it as a file pointer.
const FileCollection* FileCollectTreeModel::collectionOf(const void* pointer) const
{
    for (const auto& collection : m_controller->collections()) {
        if (&collection == pointer) {
            return &collection;
        }
    }
    return nullptr;
}

// Walks every list of every collection. The row outputs are written only on a match, which is why
// callers set them to -1 first.
const FileCollection* FileCollectTreeModel::collectionOfFile(const void* pointer, int* collectionRow, int* fileRow) const
{
    int row = 0;
    for (const auto& collection : m_controller->collections()) {
        for (int i = 0; i < collection.files.size(); ++i) {
            if (&collection.files[i] == pointer) {
                *collectionRow = row;
                *fileRow = i;
                return &collection;
            }
        }
        ++row;
    }
    return nullptr;
}

QModelIndex FileCollectTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    // Only three columns exist, and negative rows never give an index.
    if (column < 0 || column >= 3 || row < 0) {
        return {};
    }
    if (!parent.isValid()) {
        const auto& collection = collectionAt(row);
        // m_emptyCollection gets its own random id from QUuid::createUuid, so a match here means
        // the row was out of range.
        if (collection.id == m_emptyCollection.id) {
            return {};
        }
        return createIndex(row, column, const_cast<FileCollection*>(&collection));
    }
    // A child index needs a collection as its parent. A file index or a row past the end of the
    // list gives an invalid index.
    const auto* collection = collectionOf(parent.internalPointer());
    if (!collection || row >= collection->files.size()) {
        return {};
    }
    return createIndex(row, column, const_cast<QString*>(&collection->files[row]));
}

QModelIndex FileCollectTreeModel::parent(const QModelIndex& child) const
{
    // Collection rows are top-level. Only file pointers have a parent, and a pointer that matches
    // nothing gives an invalid index.
    if (!child.isValid() || collectionOf(child.internalPointer())) {
        return {};
    }
    int collectionRow = -1;
    int fileRow = -1;
    if (const auto* collection = collectionOfFile(child.internalPointer(), &collectionRow, &fileRow)) {
        // Qt's convention: a parent is in column 0.
        return createIndex(collectionRow, 0, const_cast<FileCollection*>(collection));
    }
    return {};
}

int FileCollectTreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return int(m_controller->collections().size());
    }
    // Only column 0 carries children.
    if (parent.column() > 0) {
        return 0;
    }
    if (const auto* collection = collectionOf(parent.internalPointer())) {
        return int(collection->files.size());
    }
    return 0;
}

int FileCollectTreeModel::columnCount(const QModelIndex& parent) const
{
    Q_UNUSED(parent)
    return 3;
}

bool FileCollectTreeModel::hasChildren(const QModelIndex& parent) const
{
    if (!parent.isValid()) {
        return !m_controller->collections().isEmpty();
    }
    // A collection row reports children even while its list is empty, because it checks only that
    // the pointer is a collection.
    return parent.column() == 0 && collectionOf(parent.internalPointer()) != nullptr;
}

QVariant FileCollectTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid()) {
        return {};
    }
    if (const auto* collection = collectionOf(index.internalPointer())) {
        switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole) {
                return collection->name;
            }
            if (role == Qt::DecorationRole) {
                // The None state shows no icon. AwaitingFile and Transferring share the
                // transferring icon.
                switch (collection->state) {
                case FileCollection::State::Scheduled:
                    return m_scheduledIcon;
                case FileCollection::State::AwaitingFile:
                case FileCollection::State::Transferring:
                    return m_transferringIcon;
                case FileCollection::State::Finished:
                    return m_finishedIcon;
                default:
                    return {};
                }
            }
            return {};
        case 1:
            // The count stays blank while the collection is Scheduled. With no failures and
            // nothing omitted it is a plain number. Otherwise it is text: 12 files with 2 failures
            // and 5 omitted show "12 (2 failed) (5 more not listed)".
            if (role == Qt::DisplayRole && collection->state != FileCollection::State::Scheduled) {
                if (collection->failures.isEmpty() && collection->omittedFiles == 0) {
                    return qint64(collection->files.size());
                }
                auto text = QString::number(collection->files.size());
                if (!collection->failures.isEmpty()) {
                    text += QLatin1Char(' ') + tr("(%n failed)", "", int(collection->failures.size()));
                }
                if (collection->omittedFiles > 0) {
                    text += QLatin1Char(' ') + tr("(%1 more not listed)").arg(collection->omittedFiles);
                }
                return text;
            }
            if (role == Qt::ToolTipRole && (!collection->failures.isEmpty() || collection->omittedFiles > 0)) {
                auto text = failureList(*collection);
                if (collection->omittedFiles > 0) {
                    // The omitted-files sentence comes first, and a line break is added only when
                    // a failure list follows it.
                    text.prepend(tr("The computer has %1 more files than one collection takes; they are not collected.")
                                     .arg(collection->omittedFiles) +
                                 (text.isEmpty() ? QString() : QStringLiteral("\n")));
                }
                return plainToolTip(text);
            }
            return {};
        case 2:
            return role == Qt::DisplayRole ? QVariant(collection->progress()) : QVariant();
        default:
            return {};
        }
    }

    int collectionRow = -1;
    int fileRow = -1;
    const auto* collection = collectionOfFile(index.internalPointer(), &collectionRow, &fileRow);
    if (!collection) {
        return {};
    }
    const auto current = collection->currentFileIndex;
    const auto failure = collection->failures.constFind(fileRow);
    // A failed file shows its reason in column 1 and 0 in column 2, whatever the current index is.
    if (failure != collection->failures.cend()) {
        switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole) {
                return collection->files[fileRow];
            }
            if (role == Qt::DecorationRole) {
                return failedIcon();
            }
            return role == Qt::ToolTipRole ? QVariant(plainToolTip(failure.value())) : QVariant();
        case 1:
            if (role == Qt::ToolTipRole) {
                return plainToolTip(failure.value());
            }
            return role == Qt::DisplayRole ? QVariant(failure.value()) : QVariant();
        default:
            return role == Qt::DisplayRole ? QVariant(0) : QVariant();
        }
    }
    const auto currentProgress = [collection]() {
        // The percent of the announced size that has arrived so far: 300 of 1200 bytes gives 25.
        // Multiplying before dividing keeps precision in qint64. A missing output file or a size
        // of 0 gives 0 instead of dividing by zero.
        return collection->outputFile && collection->fileSize > 0
                   ? int(collection->outputFile->size() * 100 / collection->fileSize)
                   : 0;
    };
    if (index.column() == 0) {
        if (role == Qt::DisplayRole) {
            return collection->files[fileRow];
        }
        if (role == Qt::DecorationRole) {
            // Files before the current index count as done and files after it as scheduled. The
            // current file shows the waiting icon until at least 1 percent has arrived.
            if (fileRow < current) {
                return m_finishedIcon;
            }
            if (fileRow > current) {
                return m_scheduledIcon;
            }
            return currentProgress() >= 1 ? m_transferringIcon : m_waitingIcon;
        }
    } else if (index.column() == 2 && role == Qt::DisplayRole) {
        if (fileRow < current) {
            return 100;
        }
        if (fileRow > current) {
            return 0;
        }
        return currentProgress();
    }
    return {};
}

QVariant FileCollectTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display text is given; every other role is empty.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case 0:
        return tr("Name");
    case 1:
        return tr("Number of files");
    case 2:
        return tr("Progress");
    default:
        return {};
    }
}
