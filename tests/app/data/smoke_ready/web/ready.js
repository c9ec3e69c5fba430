// A home view that is drawn at once, for the smoke check.
document.getElementById("home").setAttribute("data-state", "S1");
