// What the layers of an image say of each run of its disk, folded into the
// runs that are zeros without a read and the runs no read can give.
#include "commands/coverage.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessaly::commands {
namespace {

using Runs = std::vector<ByteRange>;

// Builds one layer; `known` defaults to true, and passing false makes a layer that says nothing,
// so the third case shows no run below it counting for anything.
LayerCoverage Layer(Runs zeros, Runs data, Runs missing = {}, bool known = true) {
  LayerCoverage layer;
  layer.zeros = std::move(zeros);
  layer.data = std::move(data);
  layer.missing = std::move(missing);
  layer.known = known;
  return layer;
}

// Case two traced: the child decides [0,20), giving zeros [0,10); the parent decides the rest,
// giving data [20,40), zeros [40,60) and data [60,100), so the zeros are {0,10} and {40,20}.
TEST(Coverage, TheFirstLayerThatSaysAnythingDecides) {
  struct Case {
    const char* what;
    std::vector<LayerCoverage> layers;  // the image first
    std::int64_t size;
    Runs zeros;
    Runs missing;
  };
  const Case cases[] = {
      {"one layer: what it leaves unsaid is zeros",
       {Layer({{10, 10}}, {{30, 20}})},
       100,
       {{0, 30}, {50, 50}},
       {}},
      {"a child's zeros hide the parent's data; the parent's zeros show through the child's "
       "gaps",
       {Layer({{0, 10}}, {{10, 10}}), Layer({{40, 20}}, {{0, 40}, {60, 40}})},
       100,
       {{0, 10}, {40, 20}},
       {}},
      {"nothing said below a layer that cannot say",
       {Layer({{0, 10}}, {}), Layer({}, {}, {}, false), Layer({}, {})},
       100,
       {{0, 10}},
       {}},
      {"what no layer says is zeros, past a shorter parent's end too",
       {Layer({}, {{0, 10}}), Layer({}, {{10, 10}})},
       100,
       {{20, 80}},
       {}},
      {"lost data counts where its layer decides, not under a child's data or zeros",
       {Layer({{0, 10}}, {{10, 10}}, {{10, 5}}), Layer({}, {{0, 100}}, {{0, 30}, {90, 10}})},
       100,
       {{0, 10}},
       {{10, 5}, {20, 10}, {90, 10}}},
      {"runs given out of order and touching are merged",
       {Layer({{50, 10}, {0, 10}, {10, 5}}, {{15, 35}, {60, 40}})},
       100,
       {{0, 15}, {50, 10}},
       {}},
  };
  // KnownMissing takes no size, so missing runs are only those some layer lists; KnownZeros also
  // counts as zeros whatever no layer covers up to `size`.
  for (const Case& c : cases) {
    EXPECT_EQ(KnownZeros(c.layers, c.size), c.zeros) << c.what;
    EXPECT_EQ(KnownMissing(c.layers), c.missing) << c.what;
  }
}

// Union is not clipped to a's extent: [0,10), [5,25) and [20,30) join into {0,30}, and [40,50)
// with [45,145) gives {40,105}.
TEST(Coverage, RunArithmetic) {
  const Runs a = {{0, 10}, {20, 10}, {40, 10}};
  const Runs b = {{5, 20}, {45, 100}};
  EXPECT_EQ(Intersection(a, b), (Runs{{5, 5}, {20, 5}, {45, 5}}));
  EXPECT_EQ(Difference(a, b), (Runs{{0, 5}, {25, 5}, {40, 5}}));
  EXPECT_EQ(Union(a, b), (Runs{{0, 30}, {40, 105}}));
  EXPECT_EQ(Difference(a, {}), a);
  EXPECT_TRUE(Intersection(a, {}).empty());
  // A run of b that covers several of a.
  EXPECT_EQ(Difference(a, {{0, 100}}), Runs{});
  EXPECT_EQ(Intersection(a, {{0, 100}}), a);
}

}  // namespace
}  // namespace tessaly::commands
