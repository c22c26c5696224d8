#pragma once

#include <QHash>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace pontavo {

// A map whose copies share all but their newest entries. The entries live in frozen layers,
// each smaller than the one below it and sorted by key (no more memory than the entries
// themselves), and a small hash table of recent ones; copying costs the recent table and a
// pointer per layer, and changing a copy leaves the original as it was without copying the
// whole map. Layers are never changed once frozen, so copies may be used on different threads.
template<typename K, typename V>
class LayeredHash {
public:
    // The value of `key`, or nullptr. Valid until the next change.
    const V* find(const K& key) const {
        if (const auto it = m_recent.constFind(key); it != m_recent.cend()) return &*it;
        for (auto layer = m_layers.rbegin(); layer != m_layers.rend(); ++layer) {
            const auto it = std::lower_bound((*layer)->begin(), (*layer)->end(), key, [](const Entry& e, const K& k) { return e.first < k; });
            if (it != (*layer)->end() && it->first == key) return &it->second;
        }
        return nullptr;
    }

    // Inserts or replaces.
    void insert(const K& key, V value) {
        if (!find(key)) ++m_size;
        m_recent.insert(key, std::move(value));
        if (m_recent.size() >= kRecent) freeze();
    }

    using Entry = std::pair<K, V>;

    // Inserts or replaces all of `entries` (sorted by key, each key once) at once, as one
    // layer; `added` of their keys are not in the map yet.
    void insertSorted(std::vector<Entry> entries, qsizetype added) {
        if (entries.empty()) return;
        freeze();
        m_size += added;
        push(std::move(entries));
    }

    // Moves the recent entries into a layer, so that a map kept for long holds no hash table.
    void freeze() {
        if (m_recent.isEmpty()) return;
        Layer layer = sorted(m_recent);
        m_recent = {};
        push(std::move(layer));
    }

    qsizetype size() const { return m_size; }

private:
    using Layer = std::vector<Entry>;
    static constexpr qsizetype kRecent = 64;

    static Layer sorted(const QHash<K, V>& entries) {
        Layer layer;
        layer.reserve(size_t(entries.size()));
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) layer.emplace_back(it.key(), it.value());
        std::sort(layer.begin(), layer.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
        return layer;
    }

    // Like the digits of a binary counter: a layer merges into the one below while it is as
    // large, so there are O(log n) layers and each entry is merged O(log n) times.
    void push(Layer layer) {
        while (!m_layers.empty() && layer.size() >= m_layers.back()->size()) {
            layer = merged(*m_layers.back(), layer);
            m_layers.pop_back();
        }
        m_layers.push_back(std::make_shared<const Layer>(std::move(layer)));
    }

    // Both sorted; `newer` wins on equal keys.
    static Layer merged(const Layer& older, const Layer& newer) {
        Layer out;
        out.reserve(older.size() + newer.size());
        auto o = older.begin(), n = newer.begin();
        while (o != older.end() && n != newer.end()) {
            if (o->first < n->first) {
                out.push_back(*o++);
            } else {
                if (!(n->first < o->first)) ++o;
                out.push_back(*n++);
            }
        }
        out.insert(out.end(), o, older.end());
        out.insert(out.end(), n, newer.end());
        out.shrink_to_fit();
        return out;
    }

    std::vector<std::shared_ptr<const Layer>> m_layers; // oldest first
    QHash<K, V> m_recent;
    qsizetype m_size = 0;
};

} // namespace pontavo
