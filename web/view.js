// Small view helpers shared by the screens.

// A raw yen amount with thousands separators, or the mask text while the
// payload is masked.
export function yen(amount, payload = {}) {
  if (payload.mask) return payload.mask_text;
  if (amount === null || amount === undefined) return "—";
  const sign = amount < 0 ? "-" : "";
  const digits = String(Math.abs(amount)).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return sign + digits + "円";
}

// A new element with text (never HTML).
export function el(tag, className = "", text = "") {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

// A yes/no question in the page's own dialog; answers true for yes.
export function ask(text) {
  const dialog = document.getElementById("confirm");
  dialog.querySelector(".confirm-text").textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
    dialog.showModal();
  });
}

export function status(text) {
  document.getElementById("status").textContent = text;
}
