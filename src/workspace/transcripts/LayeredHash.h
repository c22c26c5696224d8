#pragma once

#include <QHash>

#include <memory>
#include <vector>

namespace pontavo {

// A hash map whose copies share all but their newest entries. The entries live in frozen
// layers, each smaller than the one below it, and a small table of recent ones;
// copying costs the recent table and a pointer per layer, and changing a copy leaves the
// original as it was without copying the whole map. Layers are never changed once frozen, so
// copies may be used on different threads.
template<typename K, typename V>
class LayeredHash {
public:
    // The value of `key`, or nullptr. Valid until the next change.
    const V* find(const K& key) const {
        if (const auto it = m_recent.constFind(key); it != m_recent.cend()) return &*it;
        for (auto layer = m_layers.rbegin(); layer != m_layers.rend(); ++layer) {
            if (const auto it = (*layer)->constFind(key); it != (*layer)->cend()) return &*it;
        }
        return nullptr;
    }

    // Inserts or replaces.
    void insert(const K& key, V value) {
        if (!find(key)) ++m_size;
        m_recent.insert(key, std::move(value));
        if (m_recent.size() >= kRecent) freeze();
    }

    // Inserts or replaces all of `entries` at once, as one layer; `added` of their keys are not
    // in the map yet.
    void insertLayer(QHash<K, V> entries, qsizetype added) {
        if (entries.isEmpty()) return;
        if (!m_recent.isEmpty()) freeze();
        m_size += added;
        m_recent = std::move(entries);
        freeze();
    }

    qsizetype size() const { return m_size; }

private:
    static constexpr qsizetype kRecent = 64;

    void freeze() {
        auto layer = std::make_shared<QHash<K, V>>(std::move(m_recent));
        m_recent = {};
        // Like the digits of a binary counter: a layer merges into the one below while it is
        // as large, so there are O(log n) layers and each entry is merged O(log n) times.
        while (!m_layers.empty() && layer->size() >= m_layers.back()->size()) {
            auto merged = std::make_shared<QHash<K, V>>(*m_layers.back());
            for (auto it = layer->cbegin(); it != layer->cend(); ++it) merged->insert(it.key(), it.value());
            m_layers.pop_back();
            layer = std::move(merged);
        }
        m_layers.push_back(std::move(layer));
    }

    std::vector<std::shared_ptr<const QHash<K, V>>> m_layers; // oldest first
    QHash<K, V> m_recent;
    qsizetype m_size = 0;
};

} // namespace pontavo
