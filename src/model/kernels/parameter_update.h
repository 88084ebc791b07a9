#pragma once

// The update of one parameter from its gradient summed over a mini-batch,
// written once as a template over the arithmetic (plain float here, a
// target's vector primitives in the kernels) so that every target takes the
// same operations in the same order. Division and square root are IEEE
// operations, correctly rounded on every target.
#include <cmath>
#include <cstdint>

enum class OptimizerKind { sgd, momentum, nesterov, adam, adamw };

// The per-step figures every parameter's update shares, computed once per step.
struct UpdateConstants {
  OptimizerKind kind = OptimizerKind::sgd;
  float count = 1.0f;  // records in the batch: the mean is the sum / count
  float rate = 0.0f;
  float momentum = 0.0f;
  float weight_decay = 0.0f;     // 0: no decay term at all
  float decoupled_decay = 0.0f;  // adamw: rate x weight_decay
  float beta1 = 0.0f, one_minus_beta1 = 0.0f;
  float beta2 = 0.0f, one_minus_beta2 = 0.0f;
  float correction1 = 1.0f, correction2 = 1.0f;  // 1 - beta^t, rounded to float from double
  float epsilon = 0.0f;
};

// One parameter's update from `sum`, its gradient summed over the batch, in
// this order (every operation rounded to float):
//   g = sum / count;  with weight decay (not adamw): g = g + weight_decay * p
//   sgd:       p = p - rate * g
//   momentum:  v = momentum * v + g;  p = p - rate * v
//   nesterov:  v = momentum * v + g;  p = p - rate * (g + momentum * v)
//   adam(w):   adamw with decay: p = p - decoupled_decay * p   (first)
//              m = beta1 * m + (1 - beta1) * g
//              v = beta2 * v + (1 - beta2) * (g * g)
//              p = p - rate * ((m / correction1) / (sqrt(v / correction2) + epsilon))
// A is float or a target's vector arithmetic (add, sub, mul, div, sqrt,
// broadcast); m and v are ignored where the optimizer keeps none.
template <class A>
inline void update_parameter(const UpdateConstants& c, typename A::Vec& p, typename A::Vec& m, typename A::Vec& v,
                             typename A::Vec sum) {
  using Vec = typename A::Vec;
  const auto k = [](float value) { return A::broadcast(value); };
  Vec g = A::div(sum, k(c.count));
  if (c.weight_decay != 0.0f && c.kind != OptimizerKind::adamw) g = A::add(g, A::mul(k(c.weight_decay), p));
  switch (c.kind) {
    case OptimizerKind::sgd:
      p = A::sub(p, A::mul(k(c.rate), g));
      return;
    case OptimizerKind::momentum:
      m = A::add(A::mul(k(c.momentum), m), g);
      p = A::sub(p, A::mul(k(c.rate), m));
      return;
    case OptimizerKind::nesterov:
      m = A::add(A::mul(k(c.momentum), m), g);
      p = A::sub(p, A::mul(k(c.rate), A::add(g, A::mul(k(c.momentum), m))));
      return;
    case OptimizerKind::adam:
    case OptimizerKind::adamw:
      break;
  }
  if (c.kind == OptimizerKind::adamw && c.weight_decay != 0.0f) p = A::sub(p, A::mul(k(c.decoupled_decay), p));
  m = A::add(A::mul(k(c.beta1), m), A::mul(k(c.one_minus_beta1), g));
  v = A::add(A::mul(k(c.beta2), v), A::mul(k(c.one_minus_beta2), A::mul(g, g)));
  const Vec m_hat = A::div(m, k(c.correction1));
  const Vec v_hat = A::div(v, k(c.correction2));
  p = A::sub(p, A::mul(k(c.rate), A::div(m_hat, A::add(A::sqrt(v_hat), k(c.epsilon)))));
}

// update_parameter's arithmetic on single floats.
struct ScalarArithmetic {
  using Vec = float;
  static float broadcast(float value) { return value; }
  static float add(float a, float b) { return a + b; }
  static float sub(float a, float b) { return a - b; }
  static float mul(float a, float b) { return a * b; }
  static float div(float a, float b) { return a / b; }
  static float sqrt(float a) { return std::sqrt(a); }  // IEEE: correctly rounded
};
